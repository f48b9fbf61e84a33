#pragma once
// Named threads with a chosen stack size (std::thread can set neither).

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>

#include "util/result.hpp"

namespace velta::runtime {

struct ThreadOptions {
  std::string name;             // at most 15 bytes reach the kernel
  std::size_t stack_size = 0;   // bytes; 0 or less than the platform minimum gives the minimum
};

// An OS thread. Joined on destruction unless joined or detached before.
class NativeThread {
 public:
  NativeThread() = default;
  NativeThread(NativeThread&& other) noexcept;
  NativeThread& operator=(NativeThread&& other) noexcept;
  NativeThread(const NativeThread&) = delete;
  NativeThread& operator=(const NativeThread&) = delete;
  ~NativeThread();

  bool joinable() const noexcept { return joinable_; }
  void join();
  void detach();

 private:
  friend Result<NativeThread> spawn_thread(const ThreadOptions& options, std::function<void()> body);
  explicit NativeThread(pthread_t handle) : handle_(handle), joinable_(true) {}

  pthread_t handle_{};
  bool joinable_ = false;
};

// Starts `body` on a new thread named and sized as `options` says. An exception leaving `body`
// is reported as a panic and ends only this thread. Fails with the operating system's error.
Result<NativeThread> spawn_thread(const ThreadOptions& options, std::function<void()> body);

// The stack size actually used for a request of `requested` bytes.
std::size_t effective_stack_size(std::size_t requested) noexcept;

// Debug text of an operating-system error number: Os { code: 11, message: "..." }.
std::string os_error_text(int code);

}  // namespace velta::runtime
