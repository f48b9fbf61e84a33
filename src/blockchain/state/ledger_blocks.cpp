#include "blockchain/state/ledger_blocks.hpp"

#include "storage/block_lookup.hpp"
#include "storage/darid_arozer.hpp"

namespace velta::blockchain {

Result<Block> get_ledger_block(const storage::DaridArozer& ledger, std::uint64_t index) {
  auto block = ledger.read_ledger_block(index);
  if (!block) return Err(std::string(block.error().text()));
  return std::move(*block);
}

std::optional<Block> iterate_ledger_blocks(const storage::Database& db, std::string_view hash) {
  return storage::get_block_by_hash(db, hash);
}

}  // namespace velta::blockchain
