#pragma once
// Watch channel: one sender publishes the latest value; any number of receivers read it and
// wait for changes. A receiver sees only the newest value, never a backlog. Destroying the sender
// closes the channel: changed() then reports false once the receiver has seen the last value.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/task.hpp"
#include "runtime/waiter.hpp"

namespace velta::runtime {

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  std::list<std::shared_ptr<Waiter>> waiters;

  // Wakes every waiting receiver; each checks again what changed.
  void wake_all_locked() {
    for (auto& w : waiters) w->grant();
    waiters.clear();
  }
};
}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
  }

  // A copy of the latest value (does not mark it seen).
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  // A copy of the latest value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }
  bool has_changed() const {
    std::lock_guard lock(state_->mutex);
    return state_->version != seen_;
  }

  // Waits until a value newer than the last one seen is published and marks it seen; false when
  // the sender is gone and nothing newer remains.
  Task<bool> changed() {
    for (;;) {
      std::shared_ptr<detail::Waiter> waiter;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->version != seen_) {
          seen_ = state_->version;
          co_return true;
        }
        if (state_->closed) co_return false;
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

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~WatchSender() { close(); }

  // Publishes `value` and wakes every receiver waiting for a change.
  void send(T value) {
    std::lock_guard lock(state_->mutex);
    state_->value = std::move(value);
    ++state_->version;
    state_->wake_all_locked();
  }
  T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

 private:
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->wake_all_locked();
  }
  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(state)};
}

}  // namespace velta::runtime
