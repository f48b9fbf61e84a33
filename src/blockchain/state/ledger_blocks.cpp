#include "blockchain/state/ledger_blocks.hpp"

#include <fmt/format.h>

#include "blockchain/stored_block.hpp"
#include "storage/block_lookup.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"

namespace velta::blockchain {

Result<Block> get_ledger_block(const storage::DaridArozer& ledger, std::uint64_t index) {
  if (!ledger.ledger_db) return Err(fmt::format("Block {} not found", index));
  const storage::Store& db = *ledger.ledger_db;
  storage::ColumnFamily blocks = db.cf(storage::BLOCKS_CF);
  if (blocks == nullptr) return Err(fmt::format("Block {} not found", index));
  auto value = db.get(blocks, storage::be8(index));
  if (!value) return Err(fmt::format("RocksDB error: {}", value.error()));
  if (!*value) return Err(fmt::format("Block {} not found", index));
  auto block = decode_stored_block(**value);
  if (!block) return Err(block.error().message);
  return std::move(*block);
}

std::optional<Block> iterate_ledger_blocks(const storage::Database& db, std::string_view hash) {
  return storage::get_block_by_hash(db, hash);
}

}  // namespace velta::blockchain
