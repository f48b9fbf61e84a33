#pragma once
// Multi-producer, multi-consumer channel, bounded or unbounded.
//
// Values are received in the order they were sent; waiting senders and receivers are served in
// arrival order. A bounded channel makes send() wait while it holds `capacity` values
// (back-pressure). close() refuses further sends and wakes every waiter: waiting senders learn
// that their value was not taken, receivers first drain what is queued and then see the channel
// closed (an empty optional). The channel must outlive every task waiting on it; share it through
// a std::shared_ptr when the ends live in different tasks.

#include <cstddef>
#include <deque>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/task.hpp"
#include "runtime/waiter.hpp"
#include "util/result.hpp"

namespace velta::runtime {

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

enum class TrySendError { full, closed };
enum class TryRecvError { empty, closed };

template <class T>
class Channel {
 public:
  // capacity 0 is taken as 1.
  explicit Channel(std::size_t capacity = kUnbounded) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() {
    std::list<RecvWait> receivers;
    std::list<SendWait> senders;
    {
      std::lock_guard lock(mutex_);
      receivers.swap(receivers_);
      senders.swap(senders_);
    }
    for (auto& r : receivers) r.waiter->abandon();
    for (auto& s : senders) s.waiter->abandon();
  }

  // Queues `value`, waiting for room in a full bounded channel. False when the channel is (or
  // gets) closed before the value was taken; the value is then dropped.
  Task<bool> send(T value) {
    bool accepted = false;
    auto waiter = start_send(value, accepted);
    if (waiter) {
      auto result = co_await waiter->wait();
      detail::granted_or_timed_out(result);
    }
    co_return accepted;
  }

  // Queues `value` without waiting. Moves from `value` only on success.
  Result<void, TrySendError> try_send(T&& value) {
    std::lock_guard lock(mutex_);
    if (closed_) return Err(TrySendError::closed);
    if (!offer_locked(value)) return Err(TrySendError::full);
    return {};
  }

  // The next value; empty once the channel is closed and drained.
  Task<std::optional<T>> recv() {
    std::optional<T> out;
    auto waiter = start_recv(out);
    if (waiter) {
      auto result = co_await waiter->wait();
      detail::granted_or_timed_out(result);
    }
    co_return out;
  }

  Result<T, TryRecvError> try_recv() {
    std::lock_guard lock(mutex_);
    if (!queue_.empty()) return pop_locked();
    return Err(closed_ ? TryRecvError::closed : TryRecvError::empty);
  }

  void close() {
    std::list<RecvWait> receivers;
    std::list<SendWait> senders;
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    receivers.swap(receivers_);
    senders.swap(senders_);
    for (auto& r : receivers) {
      if (r.waiter->claim()) r.waiter->finish();
    }
    for (auto& s : senders) {
      if (s.waiter->claim()) s.waiter->finish();
    }
  }

  bool is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  struct RecvWait {
    std::shared_ptr<detail::Waiter> waiter;
    std::optional<T>* out;
  };
  struct SendWait {
    std::shared_ptr<detail::Waiter> waiter;
    T* value;
    bool* accepted;
  };

  // Hands `value` to the first waiting receiver or queues it when there is room.
  bool offer_locked(T& value) {
    while (!receivers_.empty()) {
      RecvWait r = std::move(receivers_.front());
      receivers_.pop_front();
      if (!r.waiter->claim()) continue;
      r.out->emplace(std::move(value));
      r.waiter->finish();
      return true;
    }
    if (queue_.size() < capacity_ && senders_.empty()) {
      queue_.push_back(std::move(value));
      return true;
    }
    return false;
  }

  std::shared_ptr<detail::Waiter> start_send(T& value, bool& accepted) {
    std::lock_guard lock(mutex_);
    if (closed_) return nullptr;
    if (offer_locked(value)) {
      accepted = true;
      return nullptr;
    }
    auto waiter = std::make_shared<detail::Waiter>();
    waiter->set_unlink([this, raw = waiter.get()] {
      std::lock_guard inner(mutex_);
      senders_.remove_if([raw](const SendWait& s) { return s.waiter.get() == raw; });
    });
    senders_.push_back(SendWait{waiter, &value, &accepted});
    return waiter;
  }

  std::shared_ptr<detail::Waiter> start_recv(std::optional<T>& out) {
    std::lock_guard lock(mutex_);
    if (!queue_.empty()) {
      out.emplace(pop_locked());
      return nullptr;
    }
    if (closed_) return nullptr;
    auto waiter = std::make_shared<detail::Waiter>();
    waiter->set_unlink([this, raw = waiter.get()] {
      std::lock_guard inner(mutex_);
      receivers_.remove_if([raw](const RecvWait& r) { return r.waiter.get() == raw; });
    });
    receivers_.push_back(RecvWait{waiter, &out});
    return waiter;
  }

  // Takes the head of the queue and moves the first waiting sender's value into the room left.
  T pop_locked() {
    T value = std::move(queue_.front());
    queue_.pop_front();
    while (!senders_.empty() && queue_.size() < capacity_) {
      SendWait s = std::move(senders_.front());
      senders_.pop_front();
      if (!s.waiter->claim()) continue;
      queue_.push_back(std::move(*s.value));
      *s.accepted = true;
      s.waiter->finish();
    }
    return value;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<T> queue_;
  bool closed_ = false;
  std::list<RecvWait> receivers_;
  std::list<SendWait> senders_;
};

}  // namespace velta::runtime
