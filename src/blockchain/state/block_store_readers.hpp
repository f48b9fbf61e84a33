#pragma once
// Readers of a whole `blocks` column family (main database or ledger database): the start-up
// replay's scan and the latest stored block index.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "blockchain/block.hpp"
#include "storage/database.hpp"
#include "storage/store.hpp"
#include "util/result.hpp"

namespace velta::blockchain {

struct BlockScanCounts {
  std::uint64_t decoded = 0;
  std::uint64_t snapshot_stubs = 0;
  std::uint64_t skipped_special = 0;
  std::uint64_t skipped_invalid = 0;
};

// Decodes every block record of `blocks` in key order and hands each block with its key to
// `visit` (placed by the caller under the block's own index, not the key's). Keys parse_block_key
// refuses and values that do not decode are counted and passed over. A missing family logs
// "[LEDGER-REPLAY] {label} has no blocks column family" and reads nothing. An iterator error
// fails with the display text "Database error: Iter blocks failed: {}"; blocks visited so far
// stay visited. Logs the four counters at the end.
Result<BlockScanCounts> scan_blocks_cf(const storage::Store& db, std::string_view label,
                                       const std::function<void(Block&&, std::string_view key)>& visit);

// scan_blocks_cf into `replay`, each block under its own index replacing an earlier one.
// Gives the number decoded.
Result<std::uint64_t> replay_blocks_cf(const storage::Store& db, std::string_view label,
                                       std::map<std::uint64_t, Block>& replay);

// The block record stored under `key` in `blocks`; none when the key, the family or a
// decodable record is missing. A read error is returned.
Result<std::optional<Block>> read_block_record(const storage::Store& db, std::string_view key);

// meta_cf "latest_block_index" when 8 bytes, else the highest block key of `blocks`, else 0.
// Error: "❌ Column family 'blocks' not found.".
Result<std::uint64_t> latest_stored_block_index(const storage::Database& db);

}  // namespace velta::blockchain
