#include "blockchain/state/window_bodies.hpp"

#include "blockchain/log_target.hpp"
#include "runtime/blocking_pool.hpp"
#include "storage/block_lookup.hpp"
#include "util/log.hpp"

namespace velta::blockchain {

std::unordered_set<std::string> released_among(const Blockchain& chain, std::span<const Block> blocks) {
  std::unordered_set<std::string> out;
  for (const Block& block : blocks) {
    if (chain.body_released(block)) out.insert(block.hash);
  }
  return out;
}

std::size_t restore_released_bodies(const storage::Database& db, std::span<Block> blocks,
                                    const std::unordered_set<std::string>& released) {
  std::size_t restored = 0;
  if (released.empty()) return restored;
  for (Block& block : blocks) {
    if (!block.transactions.empty() || !released.contains(block.hash)) continue;
    auto stored = storage::get_block_by_hash(db, block.hash);
    if (!stored || stored->hash != block.hash || stored->tx_root != block.tx_root) {
      VLOG_WARN(kChainLogTarget, "[CHAIN] Transactions of block {} (slot {}) are not in the store", short_hash(block.hash),
                block.slot);
      continue;
    }
    block.transactions = std::move(stored->transactions);
    ++restored;
  }
  return restored;
}

runtime::Task<std::vector<Block>> with_released_bodies(std::shared_ptr<const storage::Database> db,
                                                       std::vector<Block> blocks,
                                                       std::unordered_set<std::string> released) {
  if (!db || released.empty()) co_return blocks;
  auto job = [db, blocks = std::move(blocks), released = std::move(released)]() mutable {
    restore_released_bodies(*db, blocks, released);
    return std::move(blocks);
  };
  co_return co_await runtime::run_blocking(std::move(job));
}

}  // namespace velta::blockchain
