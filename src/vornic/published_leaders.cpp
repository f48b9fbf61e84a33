#include "vornic/published_leaders.hpp"

#include <mutex>

namespace velta::vornic {

void PublishedLeaderSchedule::publish(std::uint64_t epoch, EpochLeaders leaders) {
  std::unique_lock lock(mutex_);
  by_epoch_[epoch] = std::move(leaders);
  if (by_epoch_.size() <= kPublishedEpochsKept) return;
  const std::uint64_t newest = by_epoch_.rbegin()->first;
  const std::uint64_t lowest_kept = newest >= kPublishedEpochsKept - 1 ? newest - (kPublishedEpochsKept - 1) : 0;
  by_epoch_.erase(by_epoch_.begin(), by_epoch_.lower_bound(lowest_kept));
}

std::optional<std::string> PublishedLeaderSchedule::leader_for_slot(std::uint64_t slot) const {
  const std::uint64_t epoch = slot / kSlotsPerLeaderEpoch;
  const std::uint64_t offset = slot % kSlotsPerLeaderEpoch;
  std::shared_lock lock(mutex_);
  auto it = by_epoch_.find(epoch);
  if (it == by_epoch_.end() || offset >= it->second.size()) return std::nullopt;
  return it->second[offset];
}

std::vector<std::uint64_t> PublishedLeaderSchedule::epochs() const {
  std::shared_lock lock(mutex_);
  std::vector<std::uint64_t> out;
  out.reserve(by_epoch_.size());
  for (const auto& entry : by_epoch_) out.push_back(entry.first);
  return out;
}

bool PublishedLeaderSchedule::holds(std::uint64_t epoch) const {
  std::shared_lock lock(mutex_);
  return by_epoch_.contains(epoch);
}

std::optional<EpochLeaders> PublishedLeaderSchedule::epoch_leaders(std::uint64_t epoch) const {
  std::shared_lock lock(mutex_);
  auto it = by_epoch_.find(epoch);
  if (it == by_epoch_.end()) return std::nullopt;
  return it->second;
}

void PublishedLeaderSchedule::clear() {
  std::unique_lock lock(mutex_);
  by_epoch_.clear();
}

PublishedLeaderSchedule& published_schedule_cache() {
  static PublishedLeaderSchedule cache;
  return cache;
}

void publish_epoch_leaders(std::uint64_t epoch, EpochLeaders leaders) {
  published_schedule_cache().publish(epoch, std::move(leaders));
}

std::optional<std::string> published_leader_for_slot(std::uint64_t slot) {
  return published_schedule_cache().leader_for_slot(slot);
}

std::optional<EpochLeaders> get_cached_epoch_schedule(std::uint64_t epoch) {
  return published_schedule_cache().epoch_leaders(epoch);
}

}  // namespace velta::vornic
