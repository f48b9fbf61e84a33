#include "storage/index_records.hpp"

namespace velta::storage {

codec::CompactResult<Bytes> encode_text_list(const std::vector<std::string>& texts) {
  return codec::compact_encode(texts);
}

codec::CompactResult<Bytes> encode_evm_log_list(const std::vector<StoredEvmLog>& logs) {
  return codec::compact_encode(logs);
}

codec::CompactResult<Bytes> encode_account_activity(const AccountActivity& activity) {
  return codec::compact_encode(activity);
}

codec::CompactResult<Bytes> encode_indexed_transaction(const IndexedTransaction& tx) { return codec::compact_encode(tx); }

}  // namespace velta::storage
