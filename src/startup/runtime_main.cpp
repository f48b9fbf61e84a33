#include "startup/runtime_main.hpp"

#include <cstdint>
#include <cstdio>
#include <memory>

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

int runtime_main(const MainBody& main_body, const BeforeThreads& before_threads) {
  runtime::install_panic_hook();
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
      print_error(built.error());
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
