#pragma once
// The vote tower: the node's record of its own votes with their lockouts, the finalized root
// every vote must build on, a tally of the forks voted on, the surge flag and counters. It
// never unlocks by time: it changes only through a new vote, a root advance, a re-root at an
// authenticated checkpoint, or a migration that fork choice authorises.
//
// Every operation runs with the tower's write lock held by the caller (the engine keeps the
// tower behind a runtime::RwLock). Messages carry hashes as 64 lowercase hex digits.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "util/bytes.hpp"
#include "util/result.hpp"
#include "vornic/tower_disk_state.hpp"

namespace velta::vornic {

inline constexpr std::size_t TOWER_MAX_VOTES = 32;
inline constexpr std::uint64_t TOWER_MAX_LOCKOUT = 8192;
inline constexpr std::uint64_t SURGE_ENTER_GAP = 21;
inline constexpr std::uint64_t SURGE_EXIT_GAP = 6;  // a gap below this leaves surge mode
inline constexpr std::uint64_t FORK_TRACKER_HORIZON = 100;

struct Hash32Hash {
  std::size_t operator()(const Hash32& h) const noexcept;
};

// Own votes per block hash. `heaviest_fork` is the entry with the greatest weight; among
// equal weights the smallest hash (bytewise) wins, so the choice is deterministic.
struct ForkTracker {
  std::unordered_map<Hash32, ForkEntry, Hash32Hash> forks;
  std::optional<Hash32> heaviest_fork;

  void record_fork_vote(const Hash32& block_hash, std::uint64_t slot, std::uint64_t weight);
  void prune_fork_tracker(std::uint64_t current_slot, std::uint64_t horizon);
  void recompute_heaviest();
};

// Asked when a vote breaks a lock: may the node's vote move to this block?
using MigrationAuthorizer = std::function<bool(const Hash32& block_hash)>;

struct VornicTower {
  std::deque<TowerVote> votes;  // oldest first, at most TOWER_MAX_VOTES
  std::uint64_t root_slot = 0;
  Hash32 root_hash{};
  ForkTracker fork_tracker;
  bool surge_mode = false;
  std::uint64_t last_vote_slot = 0;
  std::uint32_t consecutive_violations = 0;
  TowerCounters counters;

  // Checks and, when accepted, appends the vote; returns its lockout. `authorize` is asked
  // only when the vote breaks a lock (an empty function refuses).
  Result<std::uint64_t> tower_check_vote(std::uint64_t slot, const Hash32& block_hash, const Hash32& parent_hash,
                                         const MigrationAuthorizer& authorize);
  // Moves the root forward to a finalized block.
  Status advance_tower_root(std::uint64_t slot, const Hash32& hash);
  // The name the finality advance uses for the same step.
  Status set_tower_finalized_root(std::uint64_t slot, const Hash32& hash) { return advance_tower_root(slot, hash); }
  // Resets the tower onto an authenticated checkpoint; may move the root backwards.
  Status reroot_tower(std::uint64_t slot, const Hash32& hash);

  std::size_t depth() const { return votes.size(); }
};

// min(2^depth, 8192), halved in surge mode, at least 1.
std::uint64_t tower_lockout(std::size_t depth, bool surge_mode);

// The disk record and back (restore replaces the whole tower; heaviest_fork is taken as stored).
VornicVornicTowerDiskState tower_to_disk_state(const VornicTower& tower);
void restore_tower_from_disk_state(VornicTower& tower, const VornicVornicTowerDiskState& record);
// The compact form (110 + 68 per vote + 60 per fork entry, +32 with a heaviest fork).
Result<Bytes> encode_tower_disk_state(const VornicVornicTowerDiskState& record);
Result<VornicVornicTowerDiskState> decode_tower_disk_state(ByteView bytes);

}  // namespace velta::vornic
