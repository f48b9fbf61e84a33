#pragma once
// SetOnce<T>: a cell for a process-wide singleton. The first set() stores its value; a
// later set() keeps the first value, drops the one given and logs a warning that it did.
// get() is lock-free once the value is set and gives nullptr before.
//
//   inline SetOnce<std::shared_ptr<DiskMonitor>> DISK_MONITOR{"DISK_MONITOR"};

#include <atomic>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "util/log.hpp"

namespace velta::util {

template <class T>
class SetOnce {
 public:
  // `name` labels the warning of a second set; it must outlive the cell (a literal).
  explicit constexpr SetOnce(std::string_view name) : name_(name) {}

  SetOnce(const SetOnce&) = delete;
  SetOnce& operator=(const SetOnce&) = delete;

  // Stores `value` when the cell is empty. Returns true when stored; false when the cell
  // already held a value, which it keeps.
  bool set(T value) {
    {
      std::lock_guard lock(mutex_);
      if (!ready_.load(std::memory_order_relaxed)) {
        value_.emplace(std::move(value));
        ready_.store(true, std::memory_order_release);
        return true;
      }
    }
    VLOG_WARN(log::kDefaultTarget, "{} already initialised; keeping the first instance", name_);
    return false;
  }

  T* get() noexcept { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }
  const T* get() const noexcept { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }
  bool is_set() const noexcept { return ready_.load(std::memory_order_acquire); }
  std::string_view name() const noexcept { return name_; }

 private:
  std::string_view name_;
  std::mutex mutex_;
  std::atomic<bool> ready_{false};
  std::optional<T> value_;
};

}  // namespace velta::util
