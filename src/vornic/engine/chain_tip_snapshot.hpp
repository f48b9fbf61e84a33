#pragma once
// The chain's tip numbers for hot paths that must not wait for the chain lock: one
// process-wide, atomically replaced pointer to an immutable snapshot. Whoever changed the tip
// publishes while still holding the chain lock; readers take the snapshot without a lock and
// keep it alive as long as they use it.
#include <cstdint>
#include <memory>
#include <string>

#include "blockchain/state/chain_state.hpp"

namespace velta::vornic {

struct ChainTipSnapshot {
  std::string latest_block_hash;
  std::uint64_t block_height = 0;
  std::uint64_t current_slot = 0;
  std::uint64_t finalized_slot = 0;
  std::uint64_t highest_block_slot = 0;
  std::uint64_t published_at_ms = 0;
};

// Creates the holder with its first snapshot (consensus start-up); a second call keeps the
// holder and publishes.
void init_chain_tip_snapshot(const blockchain::ChainReadGuard& chain);
// Builds a snapshot from the held chain and swaps it in; nothing before the holder exists.
void publish_chain_tip_snapshot(const blockchain::ChainReadGuard& chain);
void publish_chain_tip_snapshot(const blockchain::ChainWriteGuard& chain);
// The current snapshot; null before the holder exists.
std::shared_ptr<const ChainTipSnapshot> chain_tip_snapshot();

namespace testing {
// Drops the holder (tests only).
void reset_chain_tip_snapshot_holder();
}  // namespace testing

}  // namespace velta::vornic
