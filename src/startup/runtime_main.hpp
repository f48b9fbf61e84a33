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

// The most threads this process can ever have: the smallest of the kernel's thread and process-id
// limits and the process's RLIMIT_NPROC. SIZE_MAX when none can be read.
std::size_t system_thread_limit();

// Refuses sizes that cannot work, naming the variable: a stack of 0 MiB or one whose byte count
// does not fit in a machine word, and a worker or blocking-thread count above `thread_limit`.
// Zero thread counts pass: the runtime refuses them with its own panic.
Status check_runtime_sizing(const RuntimeSizing& sizing, std::size_t thread_limit);

using MainBody = std::function<runtime::Task<Status>()>;
// Runs after the panic report is installed and before the sizing is read or any thread starts.
using BeforeThreads = std::function<Status()>;

// Installs the panic report, ignores SIGPIPE for the whole process (a closed pipe or socket is
// an EPIPE write error), runs `before_threads` (its error ends the process like a failing body,
// with status 1), reads and checks the sizing, builds the runtime (workers named
// "velta-worker"), logs the runtime line, runs the main body on the calling thread and shuts the
// runtime down. Returns the exit status: 0 on success; 1 when a size is refused by
// check_runtime_sizing, the runtime cannot be built or the body fails ("Error: {}" on standard
// error); 101 after a panic of the body or a zero thread count.
int runtime_main(const MainBody& main_body, const BeforeThreads& before_threads = {});

}  // namespace velta::startup
