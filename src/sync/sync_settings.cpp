#include "sync/sync_settings.hpp"

#include <algorithm>

#include "sync/peer_probes.hpp"
#include "sync/sync_lease.hpp"
#include "util/env.hpp"

namespace velta::sync {

std::chrono::seconds sync_lock_timeout() {
  if (auto value = sync_env_u64("VELTA_SYNC_LOCK_TIMEOUT_SECS")) {
    return std::chrono::seconds(std::clamp<std::uint64_t>(*value, 5, 120));
  }
  return std::chrono::seconds(is_low_resource_sync() ? kSyncLockTimeoutLowResourceSecs : kSyncLockTimeoutDefaultSecs);
}

std::uint64_t snapshot_sync_gap_slots() {
  if (auto value = sync_env_u64("VELTA_SNAPSHOT_SYNC_GAP_SLOTS")) return std::clamp<std::uint64_t>(*value, 64, 10'000);
  return kSnapshotSyncGapDefaultSlots;
}

bool extend_moving_target_enabled() { return util::env_flag_enabled("VELTA_SYNC_EXTEND_MOVING_TARGET"); }

std::uint64_t orphan_minority_peers() {
  const std::uint64_t value = util::env_unsigned<std::uint64_t>("VELTA_ORPHAN_MINORITY_PEERS", 0);
  if (value == 0) return kOrphanMinorityPeersDefault;
  return std::clamp<std::uint64_t>(value, kOrphanMinorityPeersDefault, kOrphanMinorityPeersMax);
}

std::uint32_t orphan_minority_repeats() {
  const std::uint32_t value = util::env_unsigned<std::uint32_t>("VELTA_ORPHAN_MINORITY_REPEATS", 0);
  if (value == 0) return kOrphanMinorityRepeatsDefault;
  return std::clamp<std::uint32_t>(value, kOrphanMinorityRepeatsDefault, kOrphanMinorityRepeatsMax);
}

}  // namespace velta::sync
