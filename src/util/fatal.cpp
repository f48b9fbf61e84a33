#include "util/fatal.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "util/env.hpp"
#include "util/log.hpp"

namespace velta::util {
namespace {

constexpr std::string_view kTarget = "velta_blockchain::fatal";

std::atomic<WalFlushHook> g_flush_hook{nullptr};
std::atomic<bool> g_fatal_in_progress{false};
// Initialised to true so that it lives in initialised thread-local data: mold 1.10 can place a
// lone zero-initialised thread-local section in a page that no segment maps, and the program
// then fails to load ("cannot apply additional memory protection after relocation").
thread_local bool t_outside_fatal_path = true;

// Best effort: standard error may be closed.
void write_stderr(std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

[[noreturn]] void exit_now(std::int32_t code) noexcept {
  log::flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

void run_fatal_path(std::string_view context, std::string_view detail, std::int32_t code) {
  VLOG_ERROR(kTarget, "[FATAL] context={} code={} detail={}", context, code, detail);
  if (WalFlushHook hook = g_flush_hook.load(std::memory_order_acquire)) {
    VLOG_INFO(kTarget, "[FATAL] Flushing RocksDB WAL before exit...");
    const Status flushed = hook(fatal_flush_is_sync());
    if (!flushed) {
      VLOG_ERROR(kTarget, "[FATAL] RocksDB WAL flush failed: {}", flushed.error());
    } else {
      VLOG_INFO(kTarget, "[FATAL] RocksDB WAL flush complete");
    }
  } else {
    VLOG_INFO(kTarget, "[FATAL] No global DB handle — skipping flush");
  }
}

}  // namespace

void set_wal_flush_hook(WalFlushHook hook) noexcept {
  g_flush_hook.store(hook, std::memory_order_release);
}

bool fatal_flush_is_sync() { return wal_sync_enabled(); }

void fatal_error(std::string_view context, std::string_view detail, std::int32_t code) noexcept {
  if (g_fatal_in_progress.exchange(true, std::memory_order_acq_rel)) {
    try {
      write_stderr(fmt::format("[FATAL-REENTRANT] context={} detail={}\n", context, detail));
    } catch (...) {
    }
    // Nested inside the path on this thread: the path cannot go on, so end here.
    if (!t_outside_fatal_path) exit_now(code);
    // Another thread runs the path; it ends the process once its flush is done.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  t_outside_fatal_path = false;
  try {
    run_fatal_path(context, detail, code);
  } catch (...) {
    // A line that cannot be formatted must not keep the process alive.
  }
  log::flush();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  exit_now(code);
}

}  // namespace velta::util
