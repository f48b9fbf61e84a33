#pragma once
// Named threads with a chosen stack size (std::thread can set neither).

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace velta::runtime {

// Stack size in bytes of threads started without an explicit one (read at each start).
inline constexpr const char* kMinThreadStackVar = "VELTA_MIN_THREAD_STACK";

struct ThreadOptions {
  std::string name;  // at most 15 bytes reach the kernel
  // Bytes. 0: VELTA_MIN_THREAD_STACK when it holds a size, else the platform's default.
  // A size below the platform minimum gives the minimum.
  std::size_t stack_size = 0;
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

// VELTA_MIN_THREAD_STACK as an unsigned decimal size above 0, else nothing.
std::optional<std::size_t> default_thread_stack_size();

// Debug text of an operating-system error number: Os { code: 11, message: "..." }.
std::string os_error_text(int code);

}  // namespace velta::runtime
