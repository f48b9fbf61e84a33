#include "vornic/enhanced_bft.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "codec/compact.hpp"
#include "util/clock.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"

namespace velta::vornic {
namespace {

constexpr std::string_view kTowerLogTarget = "velta_blockchain::vornic::enhanced_bft";

std::uint64_t tower_saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool tower_hash_is_zero(const Hash32& h) {
  return std::all_of(h.begin(), h.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

std::size_t Hash32Hash::operator()(const Hash32& h) const noexcept {
  std::size_t out = 0;
  std::memcpy(&out, h.data(), sizeof out);
  return out;
}

std::uint64_t tower_lockout(std::size_t depth, bool surge_mode) {
  std::uint64_t lockout = depth >= 13 ? TOWER_MAX_LOCKOUT : (std::uint64_t{1} << depth);
  lockout = std::min(lockout, TOWER_MAX_LOCKOUT);
  if (surge_mode) lockout >>= 1;
  return lockout == 0 ? 1 : lockout;
}

void ForkTracker::recompute_heaviest() {
  heaviest_fork.reset();
  const ForkEntry* best = nullptr;
  for (const auto& [hash, entry] : forks) {
    if (best == nullptr || entry.weight > best->weight || (entry.weight == best->weight && hash < best->block_hash)) {
      best = &entry;
    }
  }
  if (best != nullptr) heaviest_fork = best->block_hash;
}

void ForkTracker::record_fork_vote(const Hash32& block_hash, std::uint64_t slot, std::uint64_t weight) {
  auto [it, inserted] = forks.try_emplace(block_hash);
  if (inserted) {
    it->second.first_slot = slot;
    it->second.last_slot = slot;
    it->second.block_hash = block_hash;
  }
  auto& entry = it->second;
  entry.weight = tower_saturating_add(entry.weight, weight);
  entry.vote_count += 1;
  entry.last_slot = std::max(entry.last_slot, slot);
  recompute_heaviest();
}

void ForkTracker::prune_fork_tracker(std::uint64_t current_slot, std::uint64_t horizon) {
  std::erase_if(forks, [&](const auto& kv) {
    std::uint64_t age = current_slot > kv.second.last_slot ? current_slot - kv.second.last_slot : 0;
    return age >= horizon;
  });
  recompute_heaviest();
}

Result<std::uint64_t> VornicTower::tower_check_vote(std::uint64_t slot, const Hash32& block_hash,
                                                     const Hash32& parent_hash, const MigrationAuthorizer& authorize) {
  if (slot <= root_slot) return Err(fmt::format("Slot {} is <= root slot {}", slot, root_slot));
  if (!votes.empty() && votes.back().slot == slot && votes.back().block_hash == block_hash) {
    VLOG_DEBUG(kTowerLogTarget, "[VORNIC] Idempotent re-vote for slot {} with same hash - returning existing lockout",
               slot);
    return votes.back().lockout;
  }
  if (slot < last_vote_slot) return Err(fmt::format("stale slot {} < last_vote_slot {}", slot, last_vote_slot));

  const std::uint64_t gap = slot - last_vote_slot;
  if (!surge_mode && gap >= SURGE_ENTER_GAP) {
    surge_mode = true;
    counters.surge_entries = tower_saturating_add(counters.surge_entries, 1);
    VLOG_INFO(kTowerLogTarget, "[VORNIC] Entering SURGE MODE - {} slots behind, relaxing lockout rules", gap);
  } else if (surge_mode && gap < SURGE_EXIT_GAP) {
    surge_mode = false;
    VLOG_INFO(kTowerLogTarget, "[VORNIC] Exiting SURGE MODE - caught up to network");
  }

  std::string complaint;
  if (!votes.empty()) {
    const TowerVote& newest = votes.back();
    if (newest.slot < slot) {
      if (parent_hash != newest.block_hash) {
        complaint = fmt::format("candidate parent {} does not extend locked vote {} at slot {}", util::hex_encode(parent_hash),
                                util::hex_encode(newest.block_hash), newest.slot);
      }
    } else {
      complaint = fmt::format("Already voted for slot {} >= new slot {}", newest.slot, slot);
    }
  } else if (!tower_hash_is_zero(root_hash) && parent_hash != root_hash) {
    complaint = fmt::format("candidate parent {} does not extend finalized root {} at slot {}", util::hex_encode(parent_hash),
                            util::hex_encode(root_hash), root_slot);
  }
  if (!complaint.empty()) {
    if (authorize && authorize(block_hash)) {
      VLOG_WARN(kTowerLogTarget, "[VORNIC EXPIRING-LOCKOUT] fork_choice authorized migration to slot {} (permanent lock said: {})",
                slot, complaint);
      votes.clear();
      counters.lockout_migrations = tower_saturating_add(counters.lockout_migrations, 1);
    } else {
      consecutive_violations += 1;
      VLOG_WARN(kTowerLogTarget, "[VORNIC SAFETY] Rejected vote for slot {}: {}. Tower locks are never time-reset.", slot,
                complaint);
      return Err("Lockout violation: " + complaint);
    }
  }
  consecutive_violations = 0;

  const std::uint64_t lockout = tower_lockout(votes.size(), surge_mode);
  votes.push_back(TowerVote{slot, block_hash, lockout, 1, 1.0, util::unix_millis()});
  last_vote_slot = slot;
  counters.accepted_votes = tower_saturating_add(counters.accepted_votes, 1);
  while (votes.size() > TOWER_MAX_VOTES) votes.pop_front();

  fork_tracker.record_fork_vote(block_hash, slot, 1);
  fork_tracker.prune_fork_tracker(slot, FORK_TRACKER_HORIZON);
  return lockout;
}

Status VornicTower::advance_tower_root(std::uint64_t slot, const Hash32& hash) {
  if (tower_hash_is_zero(hash)) return Err("refusing zero finalized root hash");
  if (slot < root_slot) return Err(fmt::format("finalized root regression {} < {}", slot, root_slot));
  if (slot == root_slot) {
    if (hash == root_hash) return {};
    return Err(fmt::format("conflicting finalized root at slot {}", slot));
  }
  root_slot = slot;
  root_hash = hash;
  auto found = std::find_if(votes.begin(), votes.end(),
                            [&](const TowerVote& v) { return v.slot == slot && v.block_hash == hash; });
  if (found != votes.end()) {
    votes.erase(votes.begin(), found + 1);
    last_vote_slot = votes.empty() ? slot : votes.back().slot;
  } else {
    votes.clear();
    last_vote_slot = slot;
  }
  consecutive_violations = 0;
  return {};
}

Status VornicTower::reroot_tower(std::uint64_t slot, const Hash32& hash) {
  if (tower_hash_is_zero(hash)) return Err("refusing zero quorum checkpoint hash");
  const std::uint64_t old_root = root_slot;
  const std::size_t cleared = votes.size();
  votes.clear();
  root_slot = slot;
  root_hash = hash;
  last_vote_slot = slot;
  consecutive_violations = 0;
  counters.reroots = tower_saturating_add(counters.reroots, 1);
  VLOG_WARN(kTowerLogTarget, "[VORNIC RECOVERY] Tower re-rooted at authenticated checkpoint {} (was {}, cleared {} votes)",
            slot, old_root, cleared);
  return {};
}

VornicVornicTowerDiskState tower_to_disk_state(const VornicTower& tower) {
  VornicVornicTowerDiskState out;
  out.votes.assign(tower.votes.begin(), tower.votes.end());
  out.root_slot = tower.root_slot;
  out.root_hash = tower.root_hash;
  out.fork_tracker.forks.reserve(tower.fork_tracker.forks.size());
  for (const auto& [hash, entry] : tower.fork_tracker.forks) out.fork_tracker.forks.push_back(entry);
  out.fork_tracker.heaviest_fork = tower.fork_tracker.heaviest_fork;
  out.surge_mode = tower.surge_mode;
  out.last_vote_slot = tower.last_vote_slot;
  out.consecutive_violations = tower.consecutive_violations;
  out.counters = tower.counters;
  return out;
}

void restore_tower_from_disk_state(VornicTower& tower, const VornicVornicTowerDiskState& record) {
  tower.votes.assign(record.votes.begin(), record.votes.end());
  tower.root_slot = record.root_slot;
  tower.root_hash = record.root_hash;
  tower.fork_tracker.forks.clear();
  for (const auto& entry : record.fork_tracker.forks) tower.fork_tracker.forks.insert_or_assign(entry.block_hash, entry);
  tower.fork_tracker.heaviest_fork = record.fork_tracker.heaviest_fork;
  tower.surge_mode = record.surge_mode;
  tower.last_vote_slot = record.last_vote_slot;
  tower.consecutive_violations = record.consecutive_violations;
  tower.counters = record.counters;
}

Result<Bytes> encode_tower_disk_state(const VornicVornicTowerDiskState& record) {
  auto bytes = codec::compact_encode(record);
  if (!bytes) return Err(bytes.error().message);
  return std::move(*bytes);
}

Result<VornicVornicTowerDiskState> decode_tower_disk_state(ByteView bytes) {
  auto decoded = codec::compact_decode<VornicVornicTowerDiskState>(bytes);
  if (!decoded) return Err(decoded.error().message);
  return std::move(*decoded);
}

}  // namespace velta::vornic
