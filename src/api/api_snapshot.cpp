#include "api/api_snapshot.hpp"

#include <algorithm>

#include "blockchain/state/summary_hook.hpp"
#include "metrics/metrics.hpp"

namespace velta::api {

std::optional<ApiSnapshot> read_api_snapshot() { return blockchain::read_chain_summary(); }

std::optional<ApiSnapshot> api_snapshot_cache_copy() {
  ApiSnapshot snap = blockchain::read_chain_summary();
  if (snap.published_at_ms == 0) return std::nullopt;
  return snap;
}

void refresh_api_snapshot(const blockchain::ChainReadGuard& chain) {
  install_api_snapshot_hook();
  blockchain::publish_chain_summary(chain);
}

void refresh_api_snapshot(const blockchain::ChainWriteGuard& chain) {
  install_api_snapshot_hook();
  blockchain::publish_chain_summary(chain);
}

void install_api_snapshot_hook() {
  static const bool installed =
      blockchain::set_chain_summary_observer([](std::uint64_t height) { store_cached_block_height(height); });
  (void)installed;
}

std::uint64_t cached_block_height() { return metrics::metric_cells().cached_block_height.load(); }
void store_cached_block_height(std::uint64_t height) { metrics::metric_cells().cached_block_height.store(height); }
std::uint64_t last_block_slot_mark() { return blockchain::HIGHEST_BLOCK_SLOT.load(std::memory_order_relaxed); }

std::uint64_t chain_block_height(const blockchain::Blockchain& chain) {
  std::uint64_t window_max = 0;
  for (const auto& block : chain.chain) window_max = std::max(window_max, block.index);
  return std::max({chain.highest_index, chain.largest_indexed(), window_max});
}

}  // namespace velta::api
