#pragma once
// Validator snapshots and the process-wide watch channel that carries them.
//
// A snapshot is a read-only view of the validator set (records, total eligible stake, epoch)
// that readers take without the validator-set manager's locks. The channel keeps only the
// newest snapshot, a version that every accepted publication advances, and the number of live
// subscribers. A publication while no subscriber is alive is dropped and the held snapshot
// stays. The process-wide channel is created on first use holding the snapshot given then.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "genesis/validator_set.hpp"
#include "runtime/watch.hpp"

namespace velta::vornic {

struct ValidatorSnapshot {
  std::shared_ptr<const std::vector<genesis::ValidatorInfo>> validators;
  std::uint64_t total_stake = 0;  // stakes of at least the minimum validator stake
  std::uint64_t epoch = 0;
};
using SharedValidatorSnapshot = std::shared_ptr<const ValidatorSnapshot>;

SharedValidatorSnapshot build_validator_snapshot(const genesis::ValidatorSet& set);

// A live subscriber: counted by its channel until destroyed.
class ValidatorSnapshotSubscriber {
 public:
  ValidatorSnapshotSubscriber(runtime::WatchReceiver<SharedValidatorSnapshot> receiver,
                              std::shared_ptr<std::atomic<std::size_t>> live);
  ValidatorSnapshotSubscriber(ValidatorSnapshotSubscriber&& other) noexcept;
  ValidatorSnapshotSubscriber& operator=(ValidatorSnapshotSubscriber&&) = delete;
  ValidatorSnapshotSubscriber(const ValidatorSnapshotSubscriber&) = delete;
  ValidatorSnapshotSubscriber& operator=(const ValidatorSnapshotSubscriber&) = delete;
  ~ValidatorSnapshotSubscriber();

  SharedValidatorSnapshot borrow() const { return receiver_.borrow(); }
  SharedValidatorSnapshot borrow_and_update() { return receiver_.borrow_and_update(); }
  bool has_changed() const { return receiver_.has_changed(); }
  // Waits for a newer snapshot than the last one seen.
  runtime::Task<bool> changed() { return receiver_.changed(); }

 private:
  runtime::WatchReceiver<SharedValidatorSnapshot> receiver_;
  std::shared_ptr<std::atomic<std::size_t>> live_;
};

class ValidatorSnapshotChannel {
 public:
  explicit ValidatorSnapshotChannel(SharedValidatorSnapshot initial);

  // Replaces the held snapshot and wakes the subscribers; false (dropped) without a live one.
  bool publish(SharedValidatorSnapshot snapshot);
  ValidatorSnapshotSubscriber subscribe();
  SharedValidatorSnapshot current() const { return sender_.borrow(); }
  std::size_t live_subscribers() const { return live_->load(); }

 private:
  runtime::WatchSender<SharedValidatorSnapshot> sender_;
  std::shared_ptr<std::atomic<std::size_t>> live_;
};

// The slot that holds a process-wide channel (tests make their own).
class ValidatorSnapshotSlot {
 public:
  // The channel, or null before the first watch or publication.
  std::shared_ptr<ValidatorSnapshotChannel> channel() const;
  // Creates the channel holding `snapshot` when there is none, publishes the snapshot by the
  // rule above and returns a new subscriber.
  ValidatorSnapshotSubscriber watch(SharedValidatorSnapshot snapshot);
  // Offers the snapshot; with no live subscriber logs "[VALIDATOR SNAPSHOT] No active
  // watchers: channel closed" at debug level. The first publication creates the channel
  // holding it, silently. Never fails or waits.
  void publish(SharedValidatorSnapshot snapshot);

 private:
  std::shared_ptr<ValidatorSnapshotChannel> channel_or_create(const SharedValidatorSnapshot& snapshot, bool& created);
  mutable std::mutex mutex_;
  std::shared_ptr<ValidatorSnapshotChannel> channel_;
};

ValidatorSnapshotSlot& validator_snapshot_slot();
inline ValidatorSnapshotSubscriber watch_validator_snapshot(SharedValidatorSnapshot snapshot) {
  return validator_snapshot_slot().watch(std::move(snapshot));
}
inline void publish_validator_snapshot(SharedValidatorSnapshot snapshot) {
  validator_snapshot_slot().publish(std::move(snapshot));
}
// The process-wide channel's snapshot, or null while there is no channel.
SharedValidatorSnapshot current_validator_snapshot();

}  // namespace velta::vornic
