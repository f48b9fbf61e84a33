#include "blockchain/execution/block_helpers.hpp"

#include "blockchain/stored_block.hpp"
#include "storage/keys.hpp"
#include "storage/records.hpp"
#include "storage/schema.hpp"
#include "transaction/canonical.hpp"
#include "util/env.hpp"
#include "util/hex.hpp"
#include "util/set_once.hpp"
#include "util/utf8.hpp"

namespace velta::blockchain {
namespace {

util::SetOnce<AccountUpdateSink> ACCOUNT_UPDATE_SINK{"ACCOUNT_UPDATE_SINK"};

}  // namespace

std::optional<std::uint64_t> parse_published_schedule_slot(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return util::parse_unsigned_u64(*value);
}

std::optional<std::uint64_t> published_leader_schedule_from_slot() {
  return parse_published_schedule_slot(util::env_text(kPublishedScheduleVar));
}

std::optional<std::string> read_leader_schedule_entry(const storage::Database& db, std::uint64_t slot) {
  auto cf = db.db().cf(storage::LEADER_SCHEDULE_CF);
  if (!cf) return std::nullopt;
  const auto key = storage::le8(slot);
  auto value = db.db().get(cf, key);
  if (!value || !*value) return std::nullopt;
  std::string text((*value)->begin(), (*value)->end());
  if (!util::is_valid_utf8(text)) return std::nullopt;
  return text;
}

Hash32 transaction_hash(const transaction::Transaction& tx) {
  Hash32 out{};
  // canonical_tx_hash always writes 64 hex digits.
  (void)util::hex_decode_into(transaction::canonical_tx_hash(tx), out);
  return out;
}

std::vector<std::string> canonical_tx_hashes(const Block& block) {
  std::vector<std::string> hashes;
  hashes.reserve(block.transactions.size());
  for (const auto& tx : block.transactions) hashes.push_back(transaction::canonical_tx_hash(tx));
  return hashes;
}

void set_account_update_sink(AccountUpdateSink sink) { ACCOUNT_UPDATE_SINK.set(std::move(sink)); }

void publish_account_update(std::string_view account, std::string_view target, u128 balance, std::uint64_t slot) {
  const AccountUpdateSink* sink = ACCOUNT_UPDATE_SINK.get();
  if (sink == nullptr || !*sink) return;
  (*sink)(AccountUpdateEvent{std::string(account), std::string(target), balance, slot});
}

Result<VotePayload> decode_vote_payload(ByteView payload) {
  if (payload.size() < 48) return Err("io error: unexpected end of file");
  VotePayload v;
  for (int i = 0; i < 8; ++i) v.slot |= static_cast<std::uint64_t>(payload[i]) << (8 * i);
  std::copy(payload.begin() + 8, payload.begin() + 40, v.block_hash.begin());
  for (int i = 0; i < 8; ++i) v.trailer |= static_cast<std::uint64_t>(payload[40 + i]) << (8 * i);
  return v;
}

Result<std::optional<Block>, BlockchainError> load_block_by_index(const storage::Database& db, std::uint64_t index) {
  auto cf = db.db().cf(storage::BLOCKS_CF);
  if (!cf) return Err(BlockchainError(BlockchainErrorKind::Database, "blocks column family not found"));
  auto value = db.db().get(cf, storage::be8(index));
  if (!value) return Err(BlockchainError(BlockchainErrorKind::Database, value.error()));
  if (!*value) return std::optional<Block>{};
  auto block = decode_stored_block(**value);
  if (!block) {
    return Err(BlockchainError(BlockchainErrorKind::Serialization,
                               "block #" + std::to_string(index) + ": " + block.error().message));
  }
  return std::optional<Block>(std::move(*block));
}

void register_block_in_dedup_window(const Block& block, AncestorTxCache& cache) {
  if (block.hash.empty() || block.is_snapshot_stub) return;
  if (cache.get(block.hash)) return;
  std::vector<Hash32> tx_hashes;
  tx_hashes.reserve(block.transactions.size());
  for (const auto& tx : block.transactions) tx_hashes.push_back(transaction_hash(tx));
  register_block_in_dedup_window(block, cache, std::move(tx_hashes));
}

void register_block_in_dedup_window(const Block& block, AncestorTxCache& cache, std::vector<Hash32> tx_hashes) {
  if (block.hash.empty() || block.is_snapshot_stub) return;
  if (cache.get(block.hash)) return;
  auto entry = std::make_shared<AncestorTxEntry>();
  entry->previous_hash = block.previous_hash;
  entry->slot = block.slot;
  entry->tx_hashes = std::move(tx_hashes);
  cache.insert(block.hash, std::move(entry));
}

}  // namespace velta::blockchain
