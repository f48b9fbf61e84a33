#pragma once
// One-shot channel: one value from one sender to one receiver. A sender destroyed without
// sending closes the channel; the receiver then gets an empty optional.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "runtime/waiter.hpp"
#include "util/result.hpp"

namespace velta::runtime {

namespace detail {
template <class T>
struct OneShotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_done = false;    // sent, or gone without sending
  bool receiver_gone = false;
  std::shared_ptr<Waiter> waiter;
  std::optional<T>* out = nullptr;
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotSender() { close(); }

  // Delivers `value`; false when the receiver is gone or a value was sent already.
  bool send(T value) {
    if (!state_) return false;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->sender_done = true;
    if (state->receiver_gone) return false;
    if (state->waiter && state->waiter->claim()) {
      state->out->emplace(std::move(value));
      state->waiter->finish();
      state->waiter.reset();
      return true;
    }
    state->value.emplace(std::move(value));
    return true;
  }

 private:
  void close() {
    if (!state_) return;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->sender_done = true;
    if (state->waiter && state->waiter->claim()) state->waiter->finish();
    state->waiter.reset();
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      leave();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotReceiver() { leave(); }

  // The value; empty when the sender went away without sending.
  Task<std::optional<T>> recv() {
    std::optional<T> out;
    std::shared_ptr<detail::Waiter> waiter;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->value) {
        out = std::move(state_->value);
        state_->value.reset();
      } else if (!state_->sender_done) {
        waiter = std::make_shared<detail::Waiter>();
        waiter->set_unlink([state = state_.get(), raw = waiter.get()] {
          std::lock_guard inner(state->mutex);
          if (state->waiter.get() == raw) state->waiter.reset();
        });
        state_->waiter = waiter;
        state_->out = &out;
      }
    }
    if (waiter) {
      auto result = co_await waiter->wait();
      detail::granted_or_timed_out(result);
    }
    co_return out;
  }

  Result<T, TryRecvError> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (state_->value) {
      T value = std::move(*state_->value);
      state_->value.reset();
      return value;
    }
    return Err(state_->sender_done ? TryRecvError::closed : TryRecvError::empty);
  }

 private:
  void leave() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
  }

  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace velta::runtime
