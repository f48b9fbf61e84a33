#pragma once
// The leader-schedule hand-off of every production step: the transaction-forwarding side
// learns the current slot, whether this node leads it and who leads the coming slots; the
// parallel-execution cache is cleared for the new slot. This file holds the part of the
// forwarding engine's state that the hand-off touches; its owner installs the process-wide
// engine (absent until then: the hand-off is skipped).
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>

#include "genesis/validator_set.hpp"
#include "util/clock.hpp"
#include "vornic/leader.hpp"

namespace velta::startup::production {

using MonoTime = util::MonotonicClock::time_point;

// One slot this node leads, as the forwarding side keeps it.
struct UpcomingSlotRecord {
  std::uint64_t slot = 0;
  MonoTime created{};
  std::array<std::deque<std::string>, 4> queues;
  std::uint64_t forwarded = 0;
  std::uint64_t dropped = 0;
};
UpcomingSlotRecord create_upcoming_slot_record(std::uint64_t slot);

inline constexpr std::size_t kRecentForwardShards = 16;
inline constexpr auto kRecentForwardMaxAge = std::chrono::seconds(30);
inline constexpr std::uint64_t kSlotRecordKeep = 10;

struct LeaderForward {
  explicit LeaderForward(vornic::LeaderKey key) : own_key(key) {}

  std::atomic<std::uint64_t> current_slot{0};
  const vornic::LeaderKey own_key;
  std::atomic<bool> is_current_leader{false};
  std::shared_mutex upcoming_lock;
  std::map<std::uint64_t, vornic::LeaderKey> upcoming_leader_map;
  std::shared_mutex records_lock;
  std::map<std::uint64_t, UpcomingSlotRecord> slot_records;
  struct RecentShard {
    std::shared_mutex lock;
    std::map<std::string, MonoTime> entries;  // key -> when forwarded
  };
  std::array<RecentShard, kRecentForwardShards> recent_forwards;
};

// The parallel-execution engine's slot and its cache, as far as the hand-off clears it.
struct LumetSlotCache {
  std::atomic<std::uint64_t> current_slot{0};
  struct Shard {
    std::shared_mutex lock;
    std::map<std::string, std::string> entries;
  };
  std::array<Shard, 16> shards;
};
void lumet_begin_slot(LumetSlotCache& lumet, std::uint64_t slot);

// The process-wide engines (null until their owners install them).
std::shared_ptr<LeaderForward> leader_forward_engine();
void install_leader_forward_engine(std::shared_ptr<LeaderForward> engine);
std::shared_ptr<LumetSlotCache> global_lumet_engine();
void install_lumet_engine(std::shared_ptr<LumetSlotCache> engine);

// The hand-off for `slot` with its decision over `validators`.
void leader_schedule_hand_off(LeaderForward* engine, LumetSlotCache* lumet, std::uint64_t slot,
                              const vornic::LeaderDecision& decision, std::span<const genesis::ValidatorInfo> validators,
                              const vornic::LeaderKey& my_key);
// The same with the process-wide engines.
void leader_schedule_hand_off(std::uint64_t slot, const vornic::LeaderDecision& decision,
                              std::span<const genesis::ValidatorInfo> validators, const vornic::LeaderKey& my_key);

}  // namespace velta::startup::production
