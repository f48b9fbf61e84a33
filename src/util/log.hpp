#pragma once
// Leveled logging with targets. One process-wide output, installed by init_logging_once();
// records made before that are dropped. A disabled level costs one atomic read: arguments
// are formatted only when the record passes the cheap level check.
//
//   VLOG_INFO("velta_blockchain", "VELTA Runtime: {} worker threads", n);
//
// The filter comes from SPDLOG_LEVEL: comma-separated directives, each a level alone (the
// default for every target) or `target=level` (applies to targets starting with `target`;
// the longest matching prefix wins). Level words: trace, debug, info, warn, error, off, in
// any letter case. Unset, empty, or any item that does not parse: the single directive
// "info". A target matched by no directive, with no level-alone directive, is off.
//
// Output: standard output, one line per record: UTC RFC 3339 time, level, message. Colours
// only when standard output is a terminal and NO_COLOR is not set to a non-empty value.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

namespace velta::util::log {

enum class Level : std::uint8_t { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

// Default target for code that names none.
inline constexpr std::string_view kDefaultTarget = "velta";

// The environment variable holding the filter directives.
inline constexpr const char* kFilterVariable = "SPDLOG_LEVEL";

// Cheap global check: the lowest level any directive enables (off before set-up).
bool level_possible(Level level) noexcept;
// Full check against the directive filter for this target.
bool enabled(Level level, std::string_view target) noexcept;
// Writes one record (no filtering). Never throws.
void write(Level level, std::string_view target, std::string_view message) noexcept;

// Installs the process-wide output on the first call; later calls return at once.
void init_logging_once();
bool is_initialized() noexcept;

// Pushes buffered output to its destination. Never throws.
void flush() noexcept;

// A parsed directive filter.
class LogFilter {
 public:
  struct Directive {
    std::string target;  // empty: applies to every target
    Level level;
  };

  // The directives of `text`; nullopt when an item does not parse or there is none.
  static std::optional<LogFilter> parse(std::string_view text);
  // The filter for a variable's value: `value` when it parses, otherwise "info".
  static LogFilter from_value(const std::optional<std::string>& value);
  // The filter for the current environment (kFilterVariable).
  static LogFilter from_env();

  bool enabled(Level level, std::string_view target) const noexcept;
  // The lowest level that some target may write; off when nothing is enabled.
  Level lowest_enabled() const noexcept { return lowest_; }
  // The directive text in force.
  const std::string& text() const noexcept { return text_; }

 private:
  std::vector<Directive> directives_;  // with a target, one per target
  Level default_level_ = Level::off;
  Level lowest_ = Level::off;
  std::string text_;
};

// Colours for an output that is (`terminal`) or is not a terminal, with NO_COLOR as given:
// only on a terminal, and never when NO_COLOR is set to a non-empty value.
bool color_wanted(const std::optional<std::string>& no_color, bool terminal);
// color_wanted for standard output and the environment's NO_COLOR.
bool color_from_env();

// --- Test support --------------------------------------------------------------------------

// One written record as the output sees it. `line` is the formatted line as it would reach
// standard output (colour codes included, ends with '\n').
struct Record {
  Level level;
  std::string_view message;
  std::string_view line;
};
using RecordSink = std::function<void(const Record&)>;

struct OutputOptions {
  LogFilter filter = LogFilter::from_value(std::nullopt);
  bool color = false;
  RecordSink sink;  // empty: standard output
};

// Replaces the process-wide output with one built from `options` and writes the set-up
// line through it, as the first set-up does. Counts as the set-up for init_logging_once.
// For tests; call while no other thread logs.
void reinit_logging_for_testing(OutputOptions options);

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
