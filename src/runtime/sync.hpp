#pragma once
// Asynchronous read/write lock and semaphore.
//
// Both are fair: waiters are served strictly in arrival order, so a waiting writer holds back
// every reader that arrives after it, and a waiting acquire holds back later ones. Waiting never
// blocks a thread. Each can be taken plainly (the task waits as long as it takes), with try_*
// (no waiting), or with a time-out; the *_with_timeout helpers that take a site name log a warning
// naming the site when the time-out expires. A timed-out or cancelled waiter leaves the queue at
// once and lets through whoever it was holding back.
//
// A lock or semaphore must outlive every task waiting on it.

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "runtime/task.hpp"
#include "runtime/waiter.hpp"

namespace velta::runtime {

class Semaphore;

// One permit of a Semaphore, given back on destruction.
class SemaphorePermit {
 public:
  SemaphorePermit(SemaphorePermit&& other) noexcept : sem_(std::exchange(other.sem_, nullptr)) {}
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit();

 private:
  friend class Semaphore;
  explicit SemaphorePermit(Semaphore* sem) : sem_(sem) {}
  Semaphore* sem_;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  ~Semaphore();

  Task<SemaphorePermit> acquire();
  std::optional<SemaphorePermit> try_acquire();
  // Empty when no permit came within `timeout`. Logs nothing.
  Task<std::optional<SemaphorePermit>> try_acquire_for(Duration timeout);

  std::size_t available() const;

 private:
  friend class SemaphorePermit;
  bool take_now();
  std::shared_ptr<detail::Waiter> enqueue();
  void release();
  void unlink(const detail::Waiter* waiter);
  void grant_waiters();

  mutable std::mutex mutex_;
  std::size_t permits_;
  std::list<std::shared_ptr<detail::Waiter>> waiters_;
};

// Read/write lock without a protected value; RwLock<T> wraps it.
class RawRwLock {
 public:
  RawRwLock() = default;
  RawRwLock(const RawRwLock&) = delete;
  RawRwLock& operator=(const RawRwLock&) = delete;
  ~RawRwLock();

  Task<void> lock_shared();
  Task<void> lock();
  bool try_lock_shared();
  bool try_lock();
  // False when the lock was not obtained within `timeout`.
  Task<bool> try_lock_shared_for(Duration timeout);
  Task<bool> try_lock_for(Duration timeout);
  void unlock_shared();
  void unlock();

 private:
  struct Entry {
    std::shared_ptr<detail::Waiter> waiter;
    bool writer;
  };
  bool take_now(bool writer);
  std::shared_ptr<detail::Waiter> enqueue(bool writer);
  void unlink(const detail::Waiter* waiter);
  void grant_waiters();

  std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::list<Entry> queue_;
};

template <class T>
class ReadGuard {
 public:
  ReadGuard(RawRwLock& lock, const T& value) : lock_(&lock), value_(&value) {}
  ReadGuard(ReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)), value_(other.value_) {}
  ReadGuard& operator=(ReadGuard&& other) noexcept {
    if (this != &other) {
      release();
      lock_ = std::exchange(other.lock_, nullptr);
      value_ = other.value_;
    }
    return *this;
  }
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;
  ~ReadGuard() { release(); }

  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_; }

 private:
  void release() {
    if (lock_ != nullptr) std::exchange(lock_, nullptr)->unlock_shared();
  }
  RawRwLock* lock_;
  const T* value_;
};

template <class T>
class WriteGuard {
 public:
  WriteGuard(RawRwLock& lock, T& value) : lock_(&lock), value_(&value) {}
  WriteGuard(WriteGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)), value_(other.value_) {}
  WriteGuard& operator=(WriteGuard&& other) noexcept {
    if (this != &other) {
      release();
      lock_ = std::exchange(other.lock_, nullptr);
      value_ = other.value_;
    }
    return *this;
  }
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;
  ~WriteGuard() { release(); }

  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }

 private:
  void release() {
    if (lock_ != nullptr) std::exchange(lock_, nullptr)->unlock();
  }
  RawRwLock* lock_;
  T* value_;
};

// A value behind a fair asynchronous read/write lock.
template <class T>
class RwLock {
 public:
  template <class... Args>
  explicit RwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}

  Task<ReadGuard<T>> read() {
    co_await raw_.lock_shared();
    co_return ReadGuard<T>(raw_, value_);
  }
  Task<WriteGuard<T>> write() {
    co_await raw_.lock();
    co_return WriteGuard<T>(raw_, value_);
  }
  std::optional<ReadGuard<T>> try_read() {
    if (!raw_.try_lock_shared()) return std::nullopt;
    return ReadGuard<T>(raw_, value_);
  }
  std::optional<WriteGuard<T>> try_write() {
    if (!raw_.try_lock()) return std::nullopt;
    return WriteGuard<T>(raw_, value_);
  }
  Task<std::optional<ReadGuard<T>>> try_read_for(Duration timeout) {
    bool ok = co_await raw_.try_lock_shared_for(timeout);
    if (!ok) co_return std::nullopt;
    co_return ReadGuard<T>(raw_, value_);
  }
  Task<std::optional<WriteGuard<T>>> try_write_for(Duration timeout) {
    bool ok = co_await raw_.try_lock_for(timeout);
    if (!ok) co_return std::nullopt;
    co_return WriteGuard<T>(raw_, value_);
  }

  RawRwLock& raw() { return raw_; }

 private:
  RawRwLock raw_;
  T value_;
};

namespace detail {
// "[LOCK TIMEOUT] {kind} not acquired within {}ms at {site}" at warn level.
void log_lock_timeout(std::string_view kind, std::string_view site, Duration timeout);
}  // namespace detail

// The read guard, or empty when the lock was not obtained within `timeout`. Logs nothing: the
// caller decides what a time-out means. A lock free at the call is taken without any timer.
template <class T>
Task<std::optional<ReadGuard<T>>> read_lock_with_timeout(RwLock<T>& lock, Duration timeout) {
  return lock.try_read_for(timeout);
}

// As above; a time-out is logged at warn level with `site` (which must outlive the wait).
template <class T>
Task<std::optional<ReadGuard<T>>> read_lock_with_timeout(RwLock<T>& lock, Duration timeout, std::string_view site) {
  auto guard = co_await lock.try_read_for(timeout);
  if (!guard) detail::log_lock_timeout("read lock", site, timeout);
  co_return guard;
}

template <class T>
Task<std::optional<WriteGuard<T>>> write_lock_with_timeout(RwLock<T>& lock, Duration timeout) {
  return lock.try_write_for(timeout);
}

template <class T>
Task<std::optional<WriteGuard<T>>> write_lock_with_timeout(RwLock<T>& lock, Duration timeout, std::string_view site) {
  auto guard = co_await lock.try_write_for(timeout);
  if (!guard) detail::log_lock_timeout("write lock", site, timeout);
  co_return guard;
}

// A permit, or empty after `timeout` (logged at warn level with `site`).
Task<std::optional<SemaphorePermit>> acquire_with_timeout(Semaphore& sem, Duration timeout, std::string_view site);

}  // namespace velta::runtime
