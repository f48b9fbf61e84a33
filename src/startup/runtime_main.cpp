#include "startup/runtime_main.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "runtime/panic.hpp"
#include "runtime/runtime.hpp"
#include "util/cpu_count.hpp"
#include "util/env.hpp"
#include "util/log.hpp"

namespace velta::startup {
namespace {

std::optional<std::size_t> read_size(const char* name) {
  auto text = util::env_text(name);
  if (!text) return std::nullopt;
  return util::parse_unsigned<std::size_t>(*text);
}

// A number the kernel publishes under /proc, if it can be read.
std::optional<std::size_t> read_proc_number(const char* path) {
  std::ifstream in(path);
  std::string text;
  if (!(in >> text)) return std::nullopt;
  return util::parse_unsigned<std::size_t>(text);
}

Status check_thread_count(const char* name, std::size_t count, std::size_t thread_limit) {
  if (count <= thread_limit) return {};
  return Err(fmt::format("{}={}: more threads than the system lets this process start ({})", name, count,
                         thread_limit));
}

void print_error(const std::string& text) {
  std::fflush(stdout);
  std::fputs(fmt::format("Error: {}\n", text).c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::size_t RuntimeSizing::stack_bytes() const noexcept {
  return stack_mib > (SIZE_MAX >> 20) ? SIZE_MAX : stack_mib << 20;
}

RuntimeSizing read_runtime_sizing() {
  auto workers = read_size("VELTA_WORKER_THREADS");
  auto blocking = read_size("VELTA_BLOCKING_THREADS");
  auto stack = read_size("VELTA_STACK_SIZE");
  return RuntimeSizing{
      workers ? *workers : util::available_cpus(),
      blocking.value_or(kDefaultBlockingThreads),
      stack.value_or(kDefaultStackMib),
  };
}

std::size_t system_thread_limit() {
  std::size_t limit = SIZE_MAX;
  for (const char* path : {"/proc/sys/kernel/threads-max", "/proc/sys/kernel/pid_max"}) {
    if (auto value = read_proc_number(path)) limit = std::min(limit, *value);
  }
  rlimit nproc{};
  if (::getrlimit(RLIMIT_NPROC, &nproc) == 0 && nproc.rlim_cur != RLIM_INFINITY) {
    limit = std::min<std::size_t>(limit, nproc.rlim_cur);
  }
  return limit;
}

Status check_runtime_sizing(const RuntimeSizing& sizing, std::size_t thread_limit) {
  if (sizing.stack_mib == 0) return Err("VELTA_STACK_SIZE=0: a thread stack needs at least 1 MiB");
  if (sizing.stack_mib > (SIZE_MAX >> 20)) {
    return Err(fmt::format("VELTA_STACK_SIZE={}: the stack size in bytes does not fit in a machine word",
                           sizing.stack_mib));
  }
  if (auto st = check_thread_count("VELTA_WORKER_THREADS", sizing.worker_threads, thread_limit); !st) return st;
  return check_thread_count("VELTA_BLOCKING_THREADS", sizing.blocking_threads, thread_limit);
}

int runtime_main(const MainBody& main_body, const BeforeThreads& before_threads) {
  runtime::install_panic_hook();
  // A closed pipe or socket is an ordinary write error (EPIPE), never the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (before_threads) {
    Status prepared;
    try {
      prepared = before_threads();
    } catch (...) {
      runtime::report_panic(std::current_exception());
      return runtime::kPanicExitStatus;
    }
    if (!prepared) {
      print_error(prepared.error());
      return 1;
    }
  }
  const RuntimeSizing sizing = read_runtime_sizing();
  if (auto st = check_runtime_sizing(sizing, system_thread_limit()); !st) {
    print_error(st.error());
    return 1;
  }
  // The body sets logging up as its first stage; doing it here as well lets the runtime line
  // reach the log.
  util::log::init_logging_once();

  std::unique_ptr<runtime::Runtime> rt;
  try {
    runtime::RuntimeOptions options;
    options.thread_name = kWorkerThreadName;
    options.worker_threads = sizing.worker_threads;
    options.max_blocking_threads = sizing.blocking_threads;
    options.stack_size = sizing.stack_bytes();
    auto built = runtime::Runtime::create(std::move(options));
    if (!built) {
      print_error(fmt::format("the runtime could not start (VELTA_WORKER_THREADS={}, VELTA_STACK_SIZE={}): {}",
                              sizing.worker_threads, sizing.stack_mib, built.error()));
      return 1;
    }
    rt = std::move(*built);
  } catch (...) {
    runtime::report_panic(std::current_exception());
    return runtime::kPanicExitStatus;
  }
  VLOG_INFO(runtime::kLogTarget, "VELTA Runtime: {} worker threads, {} blocking threads, {}MB stack",
            sizing.worker_threads, sizing.blocking_threads, sizing.stack_mib);

  Status result;
  try {
    result = rt->block_on(main_body());
  } catch (...) {
    runtime::report_panic(std::current_exception());
    rt->shutdown();
    return runtime::kPanicExitStatus;
  }
  rt->shutdown();
  if (!result) {
    print_error(result.error());
    return 1;
  }
  return 0;
}

}  // namespace velta::startup
