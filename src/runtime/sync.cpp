#include "runtime/sync.hpp"

#include <chrono>

#include "util/log.hpp"

namespace velta::runtime {

// ---- Semaphore ----

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    if (sem_ != nullptr) sem_->release();
    sem_ = std::exchange(other.sem_, nullptr);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() {
  if (sem_ != nullptr) sem_->release();
}

Semaphore::Semaphore(std::size_t permits) : permits_(permits) {}

Semaphore::~Semaphore() {
  std::list<std::shared_ptr<detail::Waiter>> waiters;
  {
    std::lock_guard lock(mutex_);
    waiters.swap(waiters_);
  }
  for (auto& w : waiters) w->abandon();
}

bool Semaphore::take_now() {
  if (!waiters_.empty() || permits_ == 0) return false;
  --permits_;
  return true;
}

std::shared_ptr<detail::Waiter> Semaphore::enqueue() {
  std::lock_guard lock(mutex_);
  if (take_now()) return nullptr;
  auto waiter = std::make_shared<detail::Waiter>();
  waiter->set_unlink([this, raw = waiter.get()] { unlink(raw); });
  waiters_.push_back(waiter);
  return waiter;
}

Task<SemaphorePermit> Semaphore::acquire() {
  if (auto waiter = enqueue()) {
    auto result = co_await waiter->wait();
    detail::granted_or_timed_out(result);
  }
  co_return SemaphorePermit(this);
}

std::optional<SemaphorePermit> Semaphore::try_acquire() {
  std::lock_guard lock(mutex_);
  if (!take_now()) return std::nullopt;
  return SemaphorePermit(this);
}

Task<std::optional<SemaphorePermit>> Semaphore::try_acquire_for(Duration timeout) {
  if (auto waiter = enqueue()) {
    auto result = co_await waiter->wait_for(timeout);
    if (!detail::granted_or_timed_out(result)) co_return std::nullopt;
  }
  co_return SemaphorePermit(this);
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(mutex_);
  return permits_;
}

void Semaphore::release() {
  std::lock_guard lock(mutex_);
  ++permits_;
  grant_waiters();
}

void Semaphore::unlink(const detail::Waiter* waiter) {
  std::lock_guard lock(mutex_);
  waiters_.remove_if([waiter](const auto& w) { return w.get() == waiter; });
  grant_waiters();
}

void Semaphore::grant_waiters() {
  while (permits_ > 0 && !waiters_.empty()) {
    auto waiter = std::move(waiters_.front());
    waiters_.pop_front();
    if (waiter->claim()) {
      --permits_;
      waiter->finish();
    }
  }
}

Task<std::optional<SemaphorePermit>> acquire_with_timeout(Semaphore& sem, Duration timeout, std::string_view site) {
  auto permit = co_await sem.try_acquire_for(timeout);
  if (!permit) detail::log_lock_timeout("semaphore permit", site, timeout);
  co_return permit;
}

// ---- RawRwLock ----

RawRwLock::~RawRwLock() {
  std::list<Entry> queue;
  {
    std::lock_guard lock(mutex_);
    queue.swap(queue_);
  }
  for (auto& e : queue) e.waiter->abandon();
}

bool RawRwLock::take_now(bool writer) {
  if (!queue_.empty() || writer_) return false;
  if (writer) {
    if (readers_ > 0) return false;
    writer_ = true;
  } else {
    ++readers_;
  }
  return true;
}

std::shared_ptr<detail::Waiter> RawRwLock::enqueue(bool writer) {
  std::lock_guard lock(mutex_);
  if (take_now(writer)) return nullptr;
  auto waiter = std::make_shared<detail::Waiter>();
  waiter->set_unlink([this, raw = waiter.get()] { unlink(raw); });
  queue_.push_back(Entry{waiter, writer});
  return waiter;
}

Task<void> RawRwLock::lock_shared() {
  if (auto waiter = enqueue(false)) {
    auto result = co_await waiter->wait();
    detail::granted_or_timed_out(result);
  }
}

Task<void> RawRwLock::lock() {
  if (auto waiter = enqueue(true)) {
    auto result = co_await waiter->wait();
    detail::granted_or_timed_out(result);
  }
}

bool RawRwLock::try_lock_shared() {
  std::lock_guard lock(mutex_);
  return take_now(false);
}

bool RawRwLock::try_lock() {
  std::lock_guard lock(mutex_);
  return take_now(true);
}

Task<bool> RawRwLock::try_lock_shared_for(Duration timeout) {
  auto waiter = enqueue(false);
  if (!waiter) co_return true;
  auto result = co_await waiter->wait_for(timeout);
  co_return detail::granted_or_timed_out(result);
}

Task<bool> RawRwLock::try_lock_for(Duration timeout) {
  auto waiter = enqueue(true);
  if (!waiter) co_return true;
  auto result = co_await waiter->wait_for(timeout);
  co_return detail::granted_or_timed_out(result);
}

void RawRwLock::unlock_shared() {
  std::lock_guard lock(mutex_);
  if (readers_ > 0) --readers_;
  grant_waiters();
}

void RawRwLock::unlock() {
  std::lock_guard lock(mutex_);
  writer_ = false;
  grant_waiters();
}

void RawRwLock::unlink(const detail::Waiter* waiter) {
  std::lock_guard lock(mutex_);
  queue_.remove_if([waiter](const Entry& e) { return e.waiter.get() == waiter; });
  grant_waiters();
}

// Serves the queue from its head: one writer when the lock is free, or every reader up to the
// next waiting writer while no writer holds it.
void RawRwLock::grant_waiters() {
  while (!queue_.empty() && !writer_) {
    Entry& head = queue_.front();
    if (head.writer && readers_ > 0) return;
    auto waiter = std::move(head.waiter);
    bool writer = head.writer;
    queue_.pop_front();
    if (!waiter->claim()) continue;
    if (writer) {
      writer_ = true;
    } else {
      ++readers_;
    }
    waiter->finish();
  }
}

namespace detail {

void log_lock_timeout(std::string_view kind, std::string_view site, Duration timeout) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  VLOG_WARN(kLogTarget, "[LOCK TIMEOUT] {} not acquired within {}ms at {}", kind, ms, site);
}

}  // namespace detail
}  // namespace velta::runtime
