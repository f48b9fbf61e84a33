#include "validator/node_accessors.hpp"

#include <atomic>
#include <limits>

#include "sync/slot_manager.hpp"
#include "util/clock.hpp"

namespace velta::validator {

namespace {

std::atomic<std::uint64_t> g_status_check_candidates{0};
std::atomic<std::uint64_t> g_status_check_answered{0};
std::atomic<std::uint64_t> g_status_check_at{0};

std::atomic<std::uint64_t> g_sync_highest_slot{0};
std::atomic<std::uint64_t> g_sync_highest_height{0};
std::atomic<std::uint64_t> g_sync_slots_behind{0};
std::atomic<std::uint64_t> g_sync_blocks_behind{0};
std::atomic<bool> g_sync_in_sync{false};
std::atomic<std::uint64_t> g_sync_at{0};

std::uint64_t accessor_age(std::uint64_t recorded_at) {
  const std::uint64_t now = unix_now_secs();
  return now > recorded_at ? now - recorded_at : 0;
}

}  // namespace

std::uint64_t unix_now_secs() { return util::unix_seconds(); }

std::uint64_t current_slot(const sync::SlotManager& slots) { return slots.current_slot(); }

void record_peer_status_check(std::uint64_t candidates, std::uint64_t answered) {
  g_status_check_candidates.store(candidates);
  g_status_check_answered.store(answered);
  g_status_check_at.store(unix_now_secs());
}

bool peer_status_check_is_stale(std::uint64_t max_age_secs) {
  if (g_status_check_candidates.load() == 0 || g_status_check_answered.load() == 0) return true;
  return accessor_age(g_status_check_at.load()) > max_age_secs;
}

PeerStatusCheckCounts peer_status_check_counts() {
  PeerStatusCheckCounts out;
  out.candidates = g_status_check_candidates.load();
  out.answered = g_status_check_answered.load();
  const std::uint64_t at = g_status_check_at.load();
  out.age_secs = at == 0 ? std::numeric_limits<std::uint64_t>::max() : accessor_age(at);
  return out;
}

void record_sync_status(const SyncStatusRecord& status) {
  g_sync_highest_slot.store(status.highest_peer_slot);
  g_sync_highest_height.store(status.highest_peer_height);
  g_sync_slots_behind.store(status.slots_behind);
  g_sync_blocks_behind.store(status.blocks_behind);
  g_sync_in_sync.store(status.in_sync);
  g_sync_at.store(unix_now_secs());
}

SyncStatusRecord sync_status_record() {
  SyncStatusRecord out;
  out.highest_peer_slot = g_sync_highest_slot.load();
  out.highest_peer_height = g_sync_highest_height.load();
  out.slots_behind = g_sync_slots_behind.load();
  out.blocks_behind = g_sync_blocks_behind.load();
  out.in_sync = g_sync_in_sync.load();
  const std::uint64_t at = g_sync_at.load();
  out.age_secs = at == 0 ? std::numeric_limits<std::uint64_t>::max() : accessor_age(at);
  return out;
}

}  // namespace velta::validator
