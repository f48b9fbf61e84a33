#pragma once
// Leveled logging with targets. One process-wide output, installed by init_logging_once();
// records made before that are dropped. A disabled level costs one atomic read: arguments
// are formatted only when the record passes the cheap level check.
//
//   VLOG_INFO("velta_blockchain", "VELTA Runtime: {} worker threads", n);

#include <cstdint>
#include <string_view>

#include <fmt/core.h>

namespace velta::util::log {

enum class Level : std::uint8_t { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

// Default target for code that names none.
inline constexpr std::string_view kDefaultTarget = "velta";

// Cheap global check: the lowest level any directive enables (off before set-up).
bool level_possible(Level level) noexcept;
// Full check against the directive filter for this target.
bool enabled(Level level, std::string_view target) noexcept;
// Writes one record (no filtering). Never throws.
void write(Level level, std::string_view target, std::string_view message) noexcept;

// Installs the process-wide output on the first call; later calls return at once.
void init_logging_once();
bool is_initialized() noexcept;

}  // namespace velta::util::log

#define VELTA_LOG(level_, target_, ...)                                                       \
  do {                                                                                        \
    if (::velta::util::log::level_possible(level_) && ::velta::util::log::enabled(level_, target_)) \
      ::velta::util::log::write(level_, target_, ::fmt::format(__VA_ARGS__));                 \
  } while (0)

#define VLOG_TRACE(target, ...) VELTA_LOG(::velta::util::log::Level::trace, target, __VA_ARGS__)
#define VLOG_DEBUG(target, ...) VELTA_LOG(::velta::util::log::Level::debug, target, __VA_ARGS__)
#define VLOG_INFO(target, ...) VELTA_LOG(::velta::util::log::Level::info, target, __VA_ARGS__)
#define VLOG_WARN(target, ...) VELTA_LOG(::velta::util::log::Level::warn, target, __VA_ARGS__)
#define VLOG_ERROR(target, ...) VELTA_LOG(::velta::util::log::Level::error, target, __VA_ARGS__)
