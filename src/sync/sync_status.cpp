#include "sync/sync_status.hpp"

#include "util/clock.hpp"

namespace velta::sync {

BlocksBehindCounter& published_blocks_behind() {
  static BlocksBehindCounter counter;
  return counter;
}

void publish_blocks_behind(std::uint64_t blocks) {
  auto& counter = published_blocks_behind();
  counter.blocks.store(blocks, std::memory_order_relaxed);
  counter.updated_at_secs.store(util::unix_seconds(), std::memory_order_relaxed);
}

std::uint64_t sync_blocks_behind_estimate() {
  const auto& counter = published_blocks_behind();
  const std::uint64_t updated = counter.updated_at_secs.load(std::memory_order_relaxed);
  const std::uint64_t now = util::unix_seconds();
  if (updated == 0 || now < updated || now - updated > kBlocksBehindFreshSecs) return 0;
  return counter.blocks.load(std::memory_order_relaxed);
}

bool check_sync_lease() { return false; }

std::atomic<bool>& catch_up_owns_live_slots() {
  static std::atomic<bool> owned{false};
  return owned;
}

std::atomic<bool>& block_sync_active() {
  static std::atomic<bool> active{false};
  return active;
}

}  // namespace velta::sync
