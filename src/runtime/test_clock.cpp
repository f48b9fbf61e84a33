#include "runtime/test_clock.hpp"

#include <algorithm>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include "runtime/waiter.hpp"

namespace velta::runtime {

TestClock::TestClock() : mark_(Clock::now()), real_mark_(mark_) {}

TestClock::~TestClock() {
  Entries left;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    left.swap(entries_);
  }
  changed_.notify_all();
  if (driver_.joinable()) driver_.join();
  for (auto& [key, entry] : left) {
    if (entry.grant) entry.grant->abandon();
  }
}

Clock::time_point TestClock::now_locked() const { return paused_ ? mark_ : mark_ + (Clock::now() - real_mark_); }

void TestClock::set_now_locked(Clock::time_point t) {
  mark_ = t;
  real_mark_ = Clock::now();
}

Clock::time_point TestClock::now() const {
  std::lock_guard lock(mutex_);
  return now_locked();
}

bool TestClock::paused() const {
  std::lock_guard lock(mutex_);
  return paused_;
}

void TestClock::pause() {
  std::lock_guard lock(mutex_);
  if (paused_) return;
  set_now_locked(now_locked());
  paused_ = true;
}

void TestClock::resume() {
  {
    std::lock_guard lock(mutex_);
    if (!paused_) return;
    set_now_locked(mark_);
    paused_ = false;
    if (!driver_.joinable()) driver_ = std::thread([this] { drive(); });
  }
  changed_.notify_all();
}

std::size_t TestClock::pending() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

TestClock::TimerKey TestClock::add_locked(Clock::time_point deadline, Entry entry) {
  TimerKey key{deadline, next_id_++};
  entries_.emplace(key, std::move(entry));
  return key;
}

TestClock::TimerKey TestClock::schedule_grant(Clock::time_point deadline, std::shared_ptr<detail::Waiter> waiter) {
  TimerKey key;
  {
    std::lock_guard lock(mutex_);
    key = add_locked(deadline, Entry{std::move(waiter), {}});
  }
  changed_.notify_all();
  return key;
}

TestClock::TimerKey TestClock::schedule_timeout(Clock::time_point deadline, std::weak_ptr<detail::Waiter> waiter) {
  TimerKey key;
  {
    std::lock_guard lock(mutex_);
    key = add_locked(deadline, Entry{nullptr, std::move(waiter)});
  }
  changed_.notify_all();
  return key;
}

void TestClock::unschedule(const TimerKey& key) {
  Entry dropped;
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(key); it != entries_.end()) {
    dropped = std::move(it->second);
    entries_.erase(it);
  }
}

TestClock::Entries TestClock::take_due_locked(Clock::time_point t) {
  Entries due;
  while (!entries_.empty() && entries_.begin()->first.deadline <= t) {
    due.insert(entries_.extract(entries_.begin()));
  }
  return due;
}

void TestClock::fire(Entries& due, const std::shared_ptr<void>& hold) {
  for (auto& [key, entry] : due) {
    if (entry.grant) {
      if (entry.grant->claim()) entry.grant->finish(hold);
    } else if (auto waiter = entry.time_out.lock()) {
      waiter->cancel(detail::WaitResult::timed_out, hold);
    }
  }
}

Task<void> TestClock::advance(Duration by) {
  Clock::time_point target;
  {
    std::lock_guard lock(mutex_);
    target = now_locked() + std::max(by, Duration::zero());
  }
  for (;;) {
    Entries due;
    {
      std::lock_guard lock(mutex_);
      const Clock::time_point now = now_locked();
      if (entries_.empty() || entries_.begin()->first.deadline > target) {
        if (now < target) set_now_locked(target);
        break;
      }
      if (now < entries_.begin()->first.deadline) set_now_locked(entries_.begin()->first.deadline);
      due = take_due_locked(now_locked());
    }
    // The step ends when every task woken here has run on to its next suspension point.
    auto step_done = std::make_shared<detail::Waiter>();
    {
      std::shared_ptr<void> step(nullptr, [step_done](void*) { step_done->grant(); });
      fire(due, step);
    }
    detail::granted_or_timed_out(co_await step_done->wait());
  }
}

void TestClock::drive() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (paused_ || entries_.empty()) {
      changed_.wait(lock);
      continue;
    }
    const Clock::time_point now = now_locked();
    const Clock::time_point next = entries_.begin()->first.deadline;
    if (next > now) {
      changed_.wait_for(lock, next - now);
      continue;
    }
    Entries due = take_due_locked(now);
    lock.unlock();
    fire(due, nullptr);
    due.clear();
    lock.lock();
  }
}

// ---- Per-context clock ----

namespace {

class TestClockService : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit TestClockService(boost::asio::execution_context& ctx) : boost::asio::execution_context::service(ctx) {}

  void set(std::shared_ptr<TestClock> clock) {
    std::lock_guard lock(mutex_);
    clock_ = std::move(clock);
  }
  std::shared_ptr<TestClock> get() const {
    std::lock_guard lock(mutex_);
    return clock_;
  }

 private:
  void shutdown() override {}

  mutable std::mutex mutex_;
  std::shared_ptr<TestClock> clock_;
};

}  // namespace

void use_test_clock(boost::asio::execution_context& ctx, std::shared_ptr<TestClock> clock) {
  boost::asio::use_service<TestClockService>(ctx).set(std::move(clock));
}

std::shared_ptr<TestClock> test_clock_of(const boost::asio::any_io_executor& ex) {
  auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
  if (!boost::asio::has_service<TestClockService>(ctx)) return nullptr;
  return boost::asio::use_service<TestClockService>(ctx).get();
}

}  // namespace velta::runtime
