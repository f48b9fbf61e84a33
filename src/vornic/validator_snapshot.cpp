#include "vornic/validator_snapshot.hpp"

#include "staking/min_stake.hpp"
#include "util/log.hpp"
#include "util/saturating.hpp"
#include "vornic/leader.hpp"

namespace velta::vornic {

SharedValidatorSnapshot build_validator_snapshot(const genesis::ValidatorSet& set) {
  auto snapshot = std::make_shared<ValidatorSnapshot>();
  snapshot->validators = std::make_shared<const std::vector<genesis::ValidatorInfo>>(set.validators);
  for (const auto& v : set.validators) {
    if (v.stake >= staking::min_validator_stake()) snapshot->total_stake = util::saturating_add(snapshot->total_stake, v.stake);
  }
  snapshot->epoch = set.epoch;
  return snapshot;
}

ValidatorSnapshotSubscriber::ValidatorSnapshotSubscriber(runtime::WatchReceiver<SharedValidatorSnapshot> receiver,
                                                         std::shared_ptr<std::atomic<std::size_t>> live)
    : receiver_(std::move(receiver)), live_(std::move(live)) {
  live_->fetch_add(1);
}

ValidatorSnapshotSubscriber::ValidatorSnapshotSubscriber(ValidatorSnapshotSubscriber&& other) noexcept
    : receiver_(other.receiver_), live_(std::move(other.live_)) {}

ValidatorSnapshotSubscriber::~ValidatorSnapshotSubscriber() {
  if (live_) live_->fetch_sub(1);
}

ValidatorSnapshotChannel::ValidatorSnapshotChannel(SharedValidatorSnapshot initial)
    : sender_(runtime::watch(std::move(initial)).first), live_(std::make_shared<std::atomic<std::size_t>>(0)) {}

bool ValidatorSnapshotChannel::publish(SharedValidatorSnapshot snapshot) {
  if (live_->load() == 0) return false;
  sender_.send(std::move(snapshot));
  return true;
}

ValidatorSnapshotSubscriber ValidatorSnapshotChannel::subscribe() {
  return ValidatorSnapshotSubscriber(sender_.subscribe(), live_);
}

std::shared_ptr<ValidatorSnapshotChannel> ValidatorSnapshotSlot::channel() const {
  std::lock_guard lock(mutex_);
  return channel_;
}

std::shared_ptr<ValidatorSnapshotChannel> ValidatorSnapshotSlot::channel_or_create(
    const SharedValidatorSnapshot& snapshot, bool& created) {
  std::lock_guard lock(mutex_);
  created = !channel_;
  if (created) channel_ = std::make_shared<ValidatorSnapshotChannel>(snapshot);
  return channel_;
}

ValidatorSnapshotSubscriber ValidatorSnapshotSlot::watch(SharedValidatorSnapshot snapshot) {
  bool created = false;
  auto channel = channel_or_create(snapshot, created);
  (void)channel->publish(std::move(snapshot));
  return channel->subscribe();
}

void ValidatorSnapshotSlot::publish(SharedValidatorSnapshot snapshot) {
  bool created = false;
  auto channel = channel_or_create(snapshot, created);
  if (created) return;
  if (!channel->publish(std::move(snapshot))) {
    VLOG_DEBUG(kLeaderLogTarget, "[VALIDATOR SNAPSHOT] No active watchers: {}", "channel closed");
  }
}

ValidatorSnapshotSlot& validator_snapshot_slot() {
  static ValidatorSnapshotSlot slot;
  return slot;
}

SharedValidatorSnapshot current_validator_snapshot() {
  auto channel = validator_snapshot_slot().channel();
  return channel ? channel->current() : nullptr;
}

}  // namespace velta::vornic
