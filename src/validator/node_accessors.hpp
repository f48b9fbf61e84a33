#pragma once
// Small process-wide readers: the wall clock in whole seconds, the slot manager's current slot,
// and the results of the sync monitor's last checks (plain words one writer stores and many
// readers load; a reader may see fields of two successive writes).
#include <cstdint>

namespace velta::sync {
class SlotManager;
}

namespace velta::validator {

// Whole seconds since the Unix epoch; 0 when the clock is before it.
std::uint64_t unix_now_secs();

std::uint64_t current_slot(const sync::SlotManager& slots);

// Records the sync monitor's last status check over its sync peers (stamped now).
void record_peer_status_check(std::uint64_t candidates, std::uint64_t answered);
// False only when the last check queried candidates, got answers and is at most `max_age_secs`
// old.
bool peer_status_check_is_stale(std::uint64_t max_age_secs);
// The last check's two counts and its age in seconds (largest 64-bit value when never recorded).
struct PeerStatusCheckCounts {
  std::uint64_t candidates = 0;
  std::uint64_t answered = 0;
  std::uint64_t age_secs = 0;
};
PeerStatusCheckCounts peer_status_check_counts();

struct SyncStatusRecord {
  std::uint64_t highest_peer_slot = 0;
  std::uint64_t highest_peer_height = 0;
  std::uint64_t slots_behind = 0;
  std::uint64_t blocks_behind = 0;
  bool in_sync = false;
  std::uint64_t age_secs = 0;  // largest 64-bit value when never recorded

  bool operator==(const SyncStatusRecord&) const = default;
};

// Records the sync monitor's status (its age_secs is ignored; the record is stamped now).
void record_sync_status(const SyncStatusRecord& status);
SyncStatusRecord sync_status_record();

}  // namespace velta::validator
