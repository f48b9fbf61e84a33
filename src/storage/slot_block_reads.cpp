#include "storage/slot_block_reads.hpp"

#include <algorithm>
#include <optional>

#include <fmt/core.h>

#include "blockchain/stored_block.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"

namespace velta::storage {
namespace {

using blockchain::Block;

// Entries a probe decodes past its seek point before it gives up on finding a slot there.
constexpr int kSlotProbeEntries = 16;

struct SlotProbe {
  std::uint64_t key = 0;
  std::uint64_t slot = 0;
};

// The first decodable 8-byte entry at or after `key`.
std::optional<SlotProbe> slot_probe_at(Cursor& c, std::uint64_t key) {
  c.seek(be8(key));
  for (int i = 0; c.valid() && i < kSlotProbeEntries; c.next(), ++i) {
    if (c.key().size() != 8) continue;
    auto block = blockchain::decode_stored_block(c.value());
    if (!block) continue;
    return SlotProbe{*read_be8(c.key()), block->slot};
  }
  return std::nullopt;
}

// A key at or below the first entry whose block has slot >= `start_slot`: the largest probed
// key known to hold a lower slot (0 when none).
std::uint64_t slot_walk_start(Cursor& c, std::uint64_t start_slot) {
  c.seek_to_last();
  while (c.valid() && c.key().size() != 8) c.prev();
  if (!c.valid()) return 0;
  std::uint64_t lo = 0;
  std::uint64_t hi = *read_be8(c.key());
  while (hi - lo > 1) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    auto probe = slot_probe_at(c, mid);
    if (probe && probe->slot < start_slot) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return lo;
}

}  // namespace

std::vector<Block> read_ledger_blocks_by_slot(const Store& db, std::uint64_t start_slot, std::uint64_t end_slot,
                                              std::size_t limit) {
  std::vector<Block> out;
  ColumnFamily cf = db.cf(BLOCKS_CF);
  if (!cf || limit == 0) return out;
  Cursor c = db.cursor(cf);
  const std::uint64_t first_key = start_slot == 0 ? 0 : slot_walk_start(c, start_slot);
  for (c.seek(be8(first_key)); c.valid() && out.size() < limit; c.next()) {
    if (c.key().size() != 8) continue;
    auto block = blockchain::decode_stored_block(c.value());
    if (!block || block->is_snapshot_stub) continue;
    if (block->slot >= end_slot) break;
    if (block->slot < start_slot) continue;
    out.push_back(std::move(*block));
  }
  std::stable_sort(out.begin(), out.end(), [](const Block& a, const Block& b) { return a.slot < b.slot; });
  return out;
}

Result<Block, blockchain::BlockchainError> read_stored_block(const Store& db, std::uint64_t index) {
  using blockchain::BlockchainError;
  using blockchain::BlockchainErrorKind;
  ColumnFamily cf = db.cf(BLOCKS_CF);
  if (!cf) return Err(BlockchainError(BlockchainErrorKind::Database, "CF 'blocks' missing"));
  auto value = db.get(cf, be8(index));
  if (!value) return Err(BlockchainError(BlockchainErrorKind::Database, fmt::format("RocksDB error: {}", value.error())));
  if (!value->has_value()) {
    return Err(BlockchainError(BlockchainErrorKind::Database, fmt::format("Block {} not found", index)));
  }
  auto block = blockchain::decode_stored_block(**value);
  if (!block) return Err(BlockchainError(BlockchainErrorKind::Serialization, block.error().message));
  return std::move(*block);
}

}  // namespace velta::storage
