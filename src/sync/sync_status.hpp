#pragma once
// What the vote paths read of the synchronisation state. Until the sync drivers exist no
// sync lease is ever held and catch-up never owns live slots; the blocks-behind estimate is
// the published counter alone.
#include <atomic>
#include <cstdint>

namespace velta::sync {

inline constexpr std::uint64_t kBlocksBehindFreshSecs = 30;

// The published blocks-behind counter and the Unix second of its last update (0 before any).
struct BlocksBehindCounter {
  std::atomic<std::uint64_t> blocks{0};
  std::atomic<std::uint64_t> updated_at_secs{0};
};
BlocksBehindCounter& published_blocks_behind();
// Stores `blocks` with the current Unix second.
void publish_blocks_behind(std::uint64_t blocks);

// The published counter when it was updated within the last 30 seconds, else 0.
std::uint64_t sync_blocks_behind_estimate();

// Whether a sync driver holds a live sync lease.
bool check_sync_lease();

// Set while the block sync driver repairs a gap of 100 or more blocks.
std::atomic<bool>& catch_up_owns_live_slots();

// Set by the block sync driver while it runs a catch-up; cleared with its lease.
std::atomic<bool>& block_sync_active();

}  // namespace velta::sync
