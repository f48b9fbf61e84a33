#include "transaction/transaction_compact.hpp"

namespace velta::transaction {

static_assert(static_cast<std::uint32_t>(TransactionType::EvmContract) + 1 == kTransactionTypeCount);
static_assert(static_cast<std::uint32_t>(TxOrigin::Unknown) + 1 == kTxOriginCount);

codec::CompactResult<Bytes> encode_transaction_record(const Transaction& tx, codec::CompactOptions options) {
  return codec::compact_encode(tx, options);
}

codec::CompactResult<Transaction> decode_transaction_record(ByteView bytes) {
  return codec::compact_decode<Transaction>(bytes);
}

codec::CompactResult<Bytes> encode_transaction_list(const std::vector<Transaction>& txs, codec::CompactOptions options) {
  return codec::compact_encode(txs, options);
}

codec::CompactResult<std::vector<Transaction>> decode_transaction_list(ByteView bytes) {
  return codec::compact_decode<std::vector<Transaction>>(bytes);
}

codec::CompactResult<std::vector<Transaction>> decode_transaction_list_strict(ByteView bytes) {
  return codec::compact_decode_strict<std::vector<Transaction>>(bytes);
}

}  // namespace velta::transaction

VELTA_COMPACT_INSTANTIATE(::velta::transaction::Transaction)
