#pragma once
// Records the block store's neighbours keep in the main database, with their compact forms:
// the indexer's transaction and address-activity entries (`indexes`), the EVM logs of a
// block (`evm_logs`), and a plain list of texts. Integers little-endian at full width, texts
// and lists after a u64 length, u128 as 16 bytes, an enum as its u32 variant number.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "blockchain/evm_log.hpp"
#include "codec/compact.hpp"
#include "util/bytes.hpp"
#include "util/u128.hpp"

namespace velta::storage {

enum class IndexedTxStatus : std::uint32_t { Confirmed = 0, Finalized = 1, Failed = 2 };
constexpr std::uint32_t compact_variant_count(IndexedTxStatus) { return 3; }

struct IndexedTransaction {
  std::string tx_hash;
  std::uint64_t block_height = 0;
  std::uint64_t slot = 0;
  std::string from;
  std::string to;  // may be empty
  u128 amount = 0;
  std::uint64_t fee = 0;
  std::string tx_type;
  std::uint64_t timestamp = 0;
  IndexedTxStatus status = IndexedTxStatus::Confirmed;
  bool operator==(const IndexedTransaction&) const = default;
};
template <class V, codec::RecordOf<IndexedTransaction> T>
void compact_fields(V& v, T& x) {
  v(x.tx_hash, x.block_height, x.slot, x.from, x.to, x.amount, x.fee, x.tx_type, x.timestamp, x.status);
}

struct AccountActivity {
  std::string address;
  std::uint64_t tx_count = 0;
  u128 total_sent = 0;
  u128 total_received = 0;
  std::uint64_t first_seen_slot = 0;
  std::uint64_t last_seen_slot = 0;
  std::string last_tx_hash;
  bool operator==(const AccountActivity&) const = default;
};
template <class V, codec::RecordOf<AccountActivity> T>
void compact_fields(V& v, T& x) {
  v(x.address, x.tx_count, x.total_sent, x.total_received, x.first_seen_slot, x.last_seen_slot, x.last_tx_hash);
}

using blockchain::StoredEvmLog;

codec::CompactResult<Bytes> encode_text_list(const std::vector<std::string>& texts);
codec::CompactResult<Bytes> encode_evm_log_list(const std::vector<StoredEvmLog>& logs);
codec::CompactResult<Bytes> encode_account_activity(const AccountActivity& activity);
codec::CompactResult<Bytes> encode_indexed_transaction(const IndexedTransaction& tx);

}  // namespace velta::storage
