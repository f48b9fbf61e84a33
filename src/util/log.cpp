#include "util/log.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace velta::util::log {
namespace {
std::atomic<std::uint8_t> g_min_level{static_cast<std::uint8_t>(Level::off)};
std::once_flag g_once;
std::atomic<bool> g_initialized{false};
}  // namespace

bool level_possible(Level level) noexcept {
  return static_cast<std::uint8_t>(level) >= g_min_level.load(std::memory_order_relaxed);
}

bool enabled(Level level, std::string_view) noexcept { return level_possible(level); }

void write(Level, std::string_view, std::string_view message) noexcept {
  std::fwrite(message.data(), 1, message.size(), stdout);
  std::fputc('\n', stdout);
}

void init_logging_once() {
  std::call_once(g_once, [] {
    g_min_level.store(static_cast<std::uint8_t>(Level::info));
    g_initialized.store(true);
  });
}

bool is_initialized() noexcept { return g_initialized.load(); }

}  // namespace velta::util::log
