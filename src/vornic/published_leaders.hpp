#pragma once
// The published leader-schedule cache: epoch -> that epoch's 172,800 per-slot leaders (base58
// key texts; entry i belongs to slot epoch * 172,800 + i), newest four epochs, behind a
// read/write lock. Filled only through publish_epoch_leaders; read by leader selection.
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace velta::vornic {

inline constexpr std::uint64_t kSlotsPerLeaderEpoch = 172'800;
// Epochs kept: the newest one held and the three below it.
inline constexpr std::uint64_t kPublishedEpochsKept = 4;

using EpochLeaders = std::vector<std::string>;

class PublishedLeaderSchedule {
 public:
  // Inserts or replaces the epoch's list; then, when more than four epochs are held, drops
  // every epoch more than three below the newest one held.
  void publish(std::uint64_t epoch, EpochLeaders leaders);
  // The leader text of `slot`, or nothing when its epoch is not held or its list is shorter.
  std::optional<std::string> leader_for_slot(std::uint64_t slot) const;
  // The epochs held, ascending.
  std::vector<std::uint64_t> epochs() const;
  bool holds(std::uint64_t epoch) const;
  // A copy of the epoch's list, or nothing when the epoch is not held.
  std::optional<EpochLeaders> epoch_leaders(std::uint64_t epoch) const;
  void clear();

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::uint64_t, EpochLeaders> by_epoch_;
};

// The process-wide cache, created empty on first use.
PublishedLeaderSchedule& published_schedule_cache();

void publish_epoch_leaders(std::uint64_t epoch, EpochLeaders leaders);
std::optional<std::string> published_leader_for_slot(std::uint64_t slot);
// The process-wide cache's list for `epoch`, copied under its read lock.
std::optional<EpochLeaders> get_cached_epoch_schedule(std::uint64_t epoch);

}  // namespace velta::vornic
