#include "blockchain/state/chain_state.hpp"

#include <algorithm>
#include <mutex>
#include <tuple>

#include "blockchain/log_target.hpp"
#include "metrics/metrics.hpp"
#include "util/log.hpp"

namespace velta::blockchain {
namespace {

struct GlobalChainCell {
  std::mutex mutex;
  std::shared_ptr<ChainLock> state;
  std::atomic<bool> ready{false};
};

GlobalChainCell& global_chain_cell() {
  static GlobalChainCell cell;
  return cell;
}

std::string chain_latest_hash_of(const Blockchain& chain) {
  if (!chain.latest_block_hash.empty()) return chain.latest_block_hash;
  const Block* best = nullptr;
  for (const auto& b : chain.chain) {
    if (best == nullptr || std::tie(b.index, b.slot) >= std::tie(best->index, best->slot)) best = &b;
  }
  if (best != nullptr && !best->hash.empty()) return best->hash;
  return {};
}

}  // namespace

std::size_t Blockchain::transaction_count(const Block& block) const {
  if (!block.transactions.empty()) return block.transactions.size();
  auto it = released_bodies_.find(block.hash);
  return it == released_bodies_.end() ? 0 : it->second;
}

void Blockchain::release_old_bodies() {
  if (chain.size() <= body_keep) return;
  // Newest first from the kept part down; a block met again ends the pass, as every block under
  // it was handled when it first passed here (slots rise along the window, so finality does too).
  for (std::size_t pos = chain.size() - body_keep; pos-- > 0;) {
    Block& block = chain[pos];
    if (block.slot > finalized_slot || !is_materialized(block)) continue;
    auto [it, fresh] = released_bodies_.try_emplace(block.hash, block.transactions.size());
    if (!fresh) break;
    std::vector<Transaction>().swap(block.transactions);
  }
}

void Blockchain::index_block_hash(const std::string& hash, std::uint64_t index) {
  block_index_by_hash_.insert_or_assign(hash, index);
  if (index > largest_indexed_) largest_indexed_ = index;
}

void Blockchain::unindex_block_hash(const std::string& hash) {
  auto it = block_index_by_hash_.find(hash);
  if (it == block_index_by_hash_.end()) return;
  const std::uint64_t index = it->second;
  block_index_by_hash_.erase(it);
  if (index < largest_indexed_) return;
  largest_indexed_ = 0;
  for (const auto& [h, i] : block_index_by_hash_) largest_indexed_ = std::max(largest_indexed_, i);
}

std::shared_ptr<ChainLock> global_blockchain_state() {
  auto& cell = global_chain_cell();
  if (!cell.ready.load(std::memory_order_acquire)) return nullptr;
  return cell.state;
}

bool set_global_blockchain_state(std::shared_ptr<ChainLock> state) {
  auto& cell = global_chain_cell();
  {
    std::lock_guard lock(cell.mutex);
    if (!cell.ready.load(std::memory_order_relaxed)) {
      cell.state = std::move(state);
      cell.ready.store(true, std::memory_order_release);
      return true;
    }
  }
  VLOG_WARN(kChainLogTarget, "GLOBAL_BLOCKCHAIN_STATE already initialized");
  return false;
}

void raise_to(std::atomic<std::uint64_t>& cell, std::uint64_t value) {
  std::uint64_t seen = cell.load();
  while (seen < value && !cell.compare_exchange_weak(seen, value)) {
  }
}

std::string get_latest_hash(const ChainReadGuard& chain) { return chain_latest_hash_of(*chain); }
std::string get_latest_hash(const ChainWriteGuard& chain) { return chain_latest_hash_of(*chain); }

void self_heal_latest_block_hash(const ChainWriteGuard& guard) {
  Blockchain& chain = *guard;
  if (chain.chain.empty()) return;
  bool rebuilt = false;
  for (const auto& b : chain.chain) {
    if (!chain.block_index_by_hash().contains(b.hash)) {
      chain.index_block_hash(b.hash, b.index);
      rebuilt = true;
    }
  }
  const Block& tip = chain.chain.back();
  if (!chain.latest_block_hash.empty() && chain.latest_block_hash != tip.hash) {
    VLOG_WARN(kChainLogTarget, "Self-heal: latest_block_hash was stale ({} -> {}); updating to chain tip",
              short_hash(chain.latest_block_hash), short_hash(tip.hash));
  }
  chain.latest_block_hash = tip.hash;
  chain.highest_index = tip.index;
  if (tip.slot > chain.current_slot) chain.current_slot = tip.slot;
  if (rebuilt) {
    VLOG_WARN(kChainLogTarget, "Self-heal: rebuilt missing block_index_by_hash entries ({} total)",
              chain.block_index_by_hash().size());
  }
}

namespace detail {

void trim_window(Blockchain& chain) {
  const std::size_t limit = chain.window_limit == 0 ? 1 : chain.window_limit;
  if (chain.chain.size() <= limit) return;
  const std::size_t excess = chain.chain.size() - limit;
  const std::size_t first = chain.chain.front().index == 0 && limit > 1 ? 1 : 0;
  for (std::size_t i = first; i < first + excess; ++i) chain.forget_released(chain.chain[i].hash);
  if (first == 1) {
    // Keep the genesis block first and drop the oldest blocks after it.
    chain.chain.erase(chain.chain.begin() + 1, chain.chain.begin() + 1 + static_cast<std::ptrdiff_t>(excess));
  } else {
    chain.chain.erase(chain.chain.begin(), chain.chain.begin() + static_cast<std::ptrdiff_t>(excess));
  }
  chain.slot_positions.clear();
  for (std::size_t i = 0; i < chain.chain.size(); ++i) chain.slot_positions[chain.chain[i].slot] = i;
}

void append_block(Blockchain& chain, Block block) {
  chain.index_block_hash(block.hash, block.index);
  chain.latest_block_hash = block.hash;
  const std::uint64_t slot = block.slot;
  const std::uint64_t index = block.index;
  chain.chain.push_back(std::move(block));
  chain.slot_positions[slot] = chain.chain.size() - 1;
  // Every window block was indexed when it went in, so the indexed maximum covers the window.
  chain.highest_index = std::max({chain.highest_index, chain.largest_indexed(), index});
  raise_to(HIGHEST_BLOCK_INDEX, chain.highest_index);
  raise_to(HIGHEST_BLOCK_SLOT, slot);
  metrics::metric_cells().local_latest_slot.store_max(slot);
  metrics::metric_cells().cached_block_height.store_max(chain.highest_index);
  trim_window(chain);
  chain.release_old_bodies();
}

}  // namespace detail
Block block_lineage_copy(const Block& block) {
  if (block.transactions.empty()) return block;
  Block copy = block_without_transactions(block);
  return is_header_only(copy) ? block : copy;
}

std::vector<Block> chain_lineage_copy(const Blockchain& chain) {
  std::vector<Block> out;
  out.reserve(chain.chain.size());
  for (const Block& block : chain.chain) out.push_back(block_lineage_copy(block));
  return out;
}

}  // namespace velta::blockchain
