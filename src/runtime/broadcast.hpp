#pragma once
// Broadcast channel: every receiver sees every message sent after it subscribed, in order.
// The channel keeps the last `capacity` messages; sending never waits. A receiver that falls
// further behind loses the oldest messages it had not read: its next recv() reports
// "lagged by N" with the number lost, and the one after that continues with the oldest message
// still kept. When the last sender is gone (or close() is called) receivers drain what is kept
// and then see the channel closed.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "runtime/task.hpp"
#include "runtime/waiter.hpp"
#include "util/result.hpp"

namespace velta::runtime {

struct BroadcastRecvError {
  enum class Kind { empty, closed, lagged };
  Kind kind;
  std::uint64_t missed = 0;  // for lagged

  std::string message() const {
    switch (kind) {
      case Kind::empty:
        return "channel empty";
      case Kind::closed:
        return "channel closed";
      case Kind::lagged:
        return "lagged by " + std::to_string(missed);
    }
    return {};
  }
};

namespace detail {
template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  const std::size_t capacity;
  std::mutex mutex;
  std::deque<T> ring;
  std::uint64_t head_seq = 0;  // sequence number of ring.front()
  std::size_t senders = 0;
  std::size_t receivers = 0;
  bool closed = false;
  std::list<std::shared_ptr<Waiter>> waiters;

  std::uint64_t tail_seq() const { return head_seq + ring.size(); }
  void wake_all_locked() {
    for (auto& w : waiters) w->grant();
    waiters.clear();
  }
};
}  // namespace detail

template <class T>
class BroadcastReceiver {
 public:
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    next_ = state_->tail_seq();
  }
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&&) = delete;
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  // The next message, or lagged (then the following call continues with the oldest kept
  // message), or closed once the senders are gone and everything kept has been read.
  Task<Result<T, BroadcastRecvError>> recv() {
    for (;;) {
      std::shared_ptr<detail::Waiter> waiter;
      {
        std::lock_guard lock(state_->mutex);
        auto ready = poll_locked();
        if (ready.has_value() || ready.error().kind != BroadcastRecvError::Kind::empty) co_return ready;
        waiter = std::make_shared<detail::Waiter>();
        waiter->set_unlink([state = state_.get(), raw = waiter.get()] {
          std::lock_guard inner(state->mutex);
          state->waiters.remove_if([raw](const auto& w) { return w.get() == raw; });
        });
        state_->waiters.push_back(waiter);
      }
      auto result = co_await waiter->wait();
      detail::granted_or_timed_out(result);
    }
  }

  // A new receiver of the same channel that sees only messages sent from now on.
  BroadcastReceiver resubscribe() const { return BroadcastReceiver(state_); }

  Result<T, BroadcastRecvError> try_recv() {
    std::lock_guard lock(state_->mutex);
    return poll_locked();
  }

 private:
  Result<T, BroadcastRecvError> poll_locked() {
    auto& s = *state_;
    if (next_ < s.head_seq) {
      std::uint64_t missed = s.head_seq - next_;
      next_ = s.head_seq;
      return Err(BroadcastRecvError{BroadcastRecvError::Kind::lagged, missed});
    }
    if (next_ < s.tail_seq()) {
      T value = s.ring[static_cast<std::size_t>(next_ - s.head_seq)];
      ++next_;
      return value;
    }
    return Err(BroadcastRecvError{s.closed ? BroadcastRecvError::Kind::closed : BroadcastRecvError::Kind::empty, 0});
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
};

// Copies share the channel; the channel closes when the last copy is destroyed.
template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::size_t capacity)
      : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {
    state_->senders = 1;
  }
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  BroadcastSender(BroadcastSender&& other) noexcept : state_(std::move(other.state_)) {}
  BroadcastSender& operator=(const BroadcastSender&) = delete;
  BroadcastSender& operator=(BroadcastSender&&) = delete;
  ~BroadcastSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) {
      state_->closed = true;
      state_->wake_all_locked();
    }
  }

  // Keeps `value` for every current receiver (dropping the oldest message beyond the capacity)
  // and returns how many receivers there are; 0 without keeping it once closed.
  std::size_t send(T value) {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return 0;
    state_->ring.push_back(std::move(value));
    if (state_->ring.size() > state_->capacity) {
      state_->ring.pop_front();
      ++state_->head_seq;
    }
    state_->wake_all_locked();
    return state_->receivers;
  }

  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

  // Closes the channel for every sender copy.
  void close() {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->wake_all_locked();
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

}  // namespace velta::runtime
