#include "blockchain/state/block_store_readers.hpp"

#include "blockchain/error.hpp"
#include "blockchain/log_target.hpp"
#include "blockchain/stored_block.hpp"
#include "storage/keys.hpp"
#include "storage/records.hpp"
#include "storage/schema.hpp"
#include "util/log.hpp"

namespace velta::blockchain {

Result<BlockScanCounts> scan_blocks_cf(const storage::Store& db, std::string_view label,
                                       const std::function<void(Block&&, std::string_view key)>& visit) {
  BlockScanCounts counts;
  storage::ColumnFamily blocks = db.cf(storage::BLOCKS_CF);
  if (blocks == nullptr) {
    VLOG_WARN(kChainLogTarget, "[LEDGER-REPLAY] {} has no blocks column family", label);
    return counts;
  }
  storage::Cursor cursor = db.cursor(blocks);
  for (cursor.seek_to_first(); cursor.valid(); cursor.next()) {
    if (!storage::parse_block_key(cursor.key())) {
      ++counts.skipped_special;
      continue;
    }
    auto block = decode_stored_block(cursor.value());
    if (!block) {
      ++counts.skipped_invalid;
      continue;
    }
    if (block->is_snapshot_stub) ++counts.snapshot_stubs;
    ++counts.decoded;
    visit(std::move(*block), cursor.key_text());
  }
  if (auto status = cursor.status(); !status) {
    return Err(BlockchainError(BlockchainErrorKind::Database, "Iter blocks failed: " + status.error()).to_string());
  }
  VLOG_INFO(kChainLogTarget,
            "[LEDGER-REPLAY] {} decoded {} blocks (snapshot_stubs={}, skipped_special={}, skipped_invalid={})", label,
            counts.decoded, counts.snapshot_stubs, counts.skipped_special, counts.skipped_invalid);
  return counts;
}

Result<std::uint64_t> replay_blocks_cf(const storage::Store& db, std::string_view label,
                                       std::map<std::uint64_t, Block>& replay) {
  auto counts = scan_blocks_cf(db, label, [&replay](Block&& block, std::string_view) {
    std::uint64_t index = block.index;
    replay.insert_or_assign(index, std::move(block));
  });
  if (!counts) return Err(std::move(counts).error());
  return counts->decoded;
}

Result<std::optional<Block>> read_block_record(const storage::Store& db, std::string_view key) {
  storage::ColumnFamily blocks = db.cf(storage::BLOCKS_CF);
  if (blocks == nullptr) return std::optional<Block>();
  auto stored = db.get(blocks, key);
  if (!stored) return Err(BlockchainError(BlockchainErrorKind::Database, stored.error()).to_string());
  if (!*stored) return std::optional<Block>();
  auto block = decode_stored_block(**stored);
  if (!block) return std::optional<Block>();
  return std::optional<Block>(std::move(*block));
}

Result<std::uint64_t> latest_stored_block_index(const storage::Database& db) {
  if (!db.db().has_cf(storage::BLOCKS_CF)) return Err("❌ Column family 'blocks' not found.");
  auto index = storage::load_latest_block_index(db);
  return index ? *index : 0;
}

}  // namespace velta::blockchain
