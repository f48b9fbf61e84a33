#pragma once
// Process entry: panic report, runtime sizing, the one multi-threaded runtime, and the main body
// driven on the main thread.

#include <cstddef>
#include <functional>

#include "runtime/task.hpp"
#include "util/result.hpp"

namespace velta::startup {

inline constexpr std::size_t kDefaultBlockingThreads = 128;
inline constexpr std::size_t kDefaultStackMib = 8;
inline constexpr const char* kWorkerThreadName = "velta-worker";

// Sizing of the runtime, read once from the environment before the runtime exists.
struct RuntimeSizing {
  std::size_t worker_threads;    // VELTA_WORKER_THREADS, default: available CPUs
  std::size_t blocking_threads;  // VELTA_BLOCKING_THREADS, default 128
  std::size_t stack_mib;         // VELTA_STACK_SIZE, default 8

  // MiB shifted to bytes, saturating at the largest size (the thread start then fails).
  std::size_t stack_bytes() const noexcept;
};

// Reads the three variables in order with the unsigned grammar; an unset or invalid value takes
// its default. The CPU count is computed only when the worker default is needed.
RuntimeSizing read_runtime_sizing();

using MainBody = std::function<runtime::Task<Status>()>;
// Runs after the panic report is installed and before the sizing is read or any thread starts.
using BeforeThreads = std::function<Status()>;

// Installs the panic report, runs `before_threads` (its error ends the process like a failing
// body, with status 1), builds the runtime (workers named "velta-worker"), logs the runtime
// line, runs the main body on the calling thread and shuts the runtime down. Returns the exit
// status: 0 on success; 1 when the runtime cannot be built or the body fails ("Error: {}" on
// standard error); 101 after a panic of the body or a zero thread count.
int runtime_main(const MainBody& main_body, const BeforeThreads& before_threads = {});

}  // namespace velta::startup
