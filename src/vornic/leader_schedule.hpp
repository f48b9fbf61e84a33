#pragma once
// Epoch leader schedules: one leader per slot of an epoch (172,800 slots), drawn by stake from
// the validators' total stakes, persisted in `leader_schedule` (key: the slot as 8 bytes
// little-endian; value: the leader's base58 key text) and published to the leader-schedule
// cache that slot leader selection reads once the published schedule is active.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/task.hpp"
#include "util/result.hpp"
#include "vornic/published_leaders.hpp"

namespace velta::storage {
class Database;
class DbWriterSender;
}  // namespace velta::storage
namespace velta::staking {
class StakingManager;
}

namespace velta::vornic {

// Slots written per write batch; an epoch takes 42 full chunks and one of 768.
inline constexpr std::uint64_t kLeaderScheduleChunkSlots = 4096;
inline constexpr int kLeaderSchedulePersistAttempts = 4;
inline constexpr std::chrono::milliseconds kLeaderScheduleRetryStep{200};

// A leader text and its stake.
using ScheduleCandidate = std::pair<std::string, std::uint64_t>;

// The schedule of `epoch`: candidates sorted by text (stable), then per slot offset i the
// draw BLAKE3(tag || epoch LE || i LE) as a little-endian u64 modulo the stake sum, walked
// through the saturating running sum; the last candidate when the walk ends. Empty candidates
// or a zero stake sum give an empty schedule.
EpochLeaders compute_epoch_leader_schedule(std::uint64_t epoch, std::vector<ScheduleCandidate> candidates);
// The candidate the schedule's walk picks for residue `m` over `sorted` candidates.
std::size_t schedule_candidate_for_residue(std::uint64_t m, const std::vector<ScheduleCandidate>& sorted);

// The validators' total stakes from the `stakes` family: records "val_total:{base58 key}"
// with an 8-byte little-endian value whose key splits at ":" into exactly two parts naming a
// valid Ed25519 key. Errors: the family is missing or the iteration failed.
Result<std::map<std::array<std::uint8_t, 32>, std::uint64_t>> read_validator_total_stakes(
    const storage::Database& db);
// The candidates of a map of totals: each stake of at least the minimum validator stake.
std::vector<ScheduleCandidate> schedule_candidates(const std::map<std::array<std::uint8_t, 32>, std::uint64_t>& totals);

// What the build works against.
struct LeaderScheduleDeps {
  std::shared_ptr<storage::Database> db;                // probe reads and the `leader_schedule` family
  std::shared_ptr<staking::StakingManager> staking;     // the stake source (its database)
  const storage::DbWriterSender* writer = nullptr;      // the database writer
  // The back-off between attempts; empty: runtime::sleep.
  std::function<runtime::Task<void>(runtime::Duration)> pause;
};
// The process-wide services: GLOBAL_DATABASE, the staking manager and DB_WRITER.
LeaderScheduleDeps process_leader_schedule_deps();

// Builds and persists the schedule of `epoch` unless its last slot's record exists.
runtime::Task<void> build_epoch_leader_schedule(LeaderScheduleDeps deps, std::uint64_t epoch);
runtime::Task<void> build_epoch_leader_schedule(std::uint64_t epoch);

// Records `leader` for `slot` unless a record is already there (the first leader recorded
// stays). Errors: "Missing LEADER_SCHEDULE_CF", "DB read error: {}", "DB write error: {}".
// Blocking.
Status record_slot_leader(const storage::Database& db, std::uint64_t slot, const std::string& leader);

// Reads the epoch's records and publishes them when at least one is present. Blocking.
void warm_leader_schedule_cache(const storage::Database& db, std::uint64_t epoch);
// The database opening's hook: warms from GLOBAL_DATABASE.
void warm_leader_schedule_from_global_database(std::uint64_t epoch);

}  // namespace velta::vornic
