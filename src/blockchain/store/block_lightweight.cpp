#include "blockchain/store/block_lightweight.hpp"

#include <optional>

#include <fmt/format.h>

#include "blockchain/block_predicates.hpp"
#include "blockchain/block_structure.hpp"
#include "blockchain/state/same_slot.hpp"
#include "runtime/blocking_pool.hpp"
#include "storage/block_lookup.hpp"

namespace velta::blockchain {

runtime::Task<Status> validate_block_lightweight(Block block, ChainLock& chain,
                                                 std::shared_ptr<const storage::Database> db,
                                                 const BlockExecutionServices& execution) {
  if (auto structure = validate_block_structure(block); !structure) {
    co_return Err(fmt::format("proposal lightweight validation failed: {}", structure.error()));
  }
  std::optional<Block> parent;
  {
    ChainReadGuard guard = co_await chain.read();
    if (chain_has_materialized_block(*guard, block.hash)) co_return Status{};
    if (!is_null_parent_hash(block.previous_hash)) {
      for (auto it = guard->chain.rbegin(); it != guard->chain.rend(); ++it) {
        if (it->hash == block.previous_hash && block_has_materialized_body(*it)) {
          parent = *it;
          break;
        }
      }
      if (!parent && db) {
        auto lookup = [&db, &block] { return storage::get_block_by_hash(*db, block.previous_hash); };
        parent = co_await runtime::run_blocking(std::move(lookup));
        if (parent && !block_has_materialized_body(*parent)) parent.reset();
      }
      if (!parent) {
        co_return Err(fmt::format("proposal parent {} is not materialized locally",
                                  std::string_view(block.previous_hash).substr(0, 16)));
      }
    }
  }
  BlockExecutionOptions options;
  options.parent = parent ? &*parent : nullptr;
  options.check_db_replay = true;
  auto execution_task = apply_block(block, options, execution);
  auto applied = co_await std::move(execution_task);
  if (!applied) co_return Err(fmt::format("proposal deterministic execution failed: {}", applied.error().to_string()));
  co_return Status{};
}

}  // namespace velta::blockchain
