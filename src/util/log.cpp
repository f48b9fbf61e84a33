#include "util/log.hpp"

#include <unistd.h>

#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "util/env.hpp"

namespace velta::util::log {
namespace {

constexpr std::uint8_t rank(Level level) { return static_cast<std::uint8_t>(level); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::optional<Level> parse_level(std::string_view word) {
  struct Name {
    std::string_view word;
    Level level;
  };
  static constexpr Name kNames[] = {{"trace", Level::trace}, {"debug", Level::debug},
                                    {"info", Level::info},   {"warn", Level::warn},
                                    {"error", Level::error}, {"off", Level::off}};
  for (const auto& name : kNames) {
    if (equals_ignore_case(word, name.word)) return name.level;
  }
  return std::nullopt;
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::trace:
      return spdlog::level::trace;
    case Level::debug:
      return spdlog::level::debug;
    case Level::info:
      return spdlog::level::info;
    case Level::warn:
      return spdlog::level::warn;
    case Level::error:
      return spdlog::level::err;
    case Level::off:
      break;
  }
  return spdlog::level::off;
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return Level::trace;
    case spdlog::level::debug:
      return Level::debug;
    case spdlog::level::info:
      return Level::info;
    case spdlog::level::warn:
      return Level::warn;
    case spdlog::level::err:
    case spdlog::level::critical:
      return Level::error;
    default:
      return Level::off;
  }
}

// The level column: fixed width so that messages line up.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (from_spdlog(msg.level)) {
      case Level::trace:
        name = "TRACE";
        break;
      case Level::debug:
        name = "DEBUG";
        break;
      case Level::info:
        name = " INFO";
        break;
      case Level::warn:
        name = " WARN";
        break;
      default:
        name = "ERROR";
        break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

std::string_view color_code(Level level) {
  switch (level) {
    case Level::trace:
      return "\x1b[35m";
    case Level::debug:
      return "\x1b[34m";
    case Level::info:
      return "\x1b[32m";
    case Level::warn:
      return "\x1b[33m";
    default:
      return "\x1b[31m";
  }
}
constexpr std::string_view kColorReset = "\x1b[0m";

// Formats each record into one line and hands it to standard output or to a test sink.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  LineSink(bool color, RecordSink sink) : color_(color), sink_(std::move(sink)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::string_view text(formatted.data(), formatted.size());
    std::string line;
    const Level level = from_spdlog(msg.level);
    if (color_ && msg.color_range_end > msg.color_range_start) {
      line.reserve(text.size() + 16);
      line.append(text.substr(0, msg.color_range_start));
      line.append(color_code(level));
      line.append(text.substr(msg.color_range_start, msg.color_range_end - msg.color_range_start));
      line.append(kColorReset);
      line.append(text.substr(msg.color_range_end));
    } else {
      line.assign(text);
    }
    if (sink_) {
      sink_(Record{level, std::string_view(msg.payload.data(), msg.payload.size()), line});
      return;
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  void flush_() override {
    if (!sink_) std::fflush(stdout);
  }

 private:
  bool color_;
  RecordSink sink_;
};

// One installed output. Never freed: records may be written from any thread until the
// process ends, and a replaced output may still be in use by a writer.
struct Output {
  LogFilter filter;
  std::shared_ptr<spdlog::logger> writer;  // takes every record handed to write()
  std::shared_ptr<spdlog::logger> bridge;  // spdlog's default logger, at the filter's level
};

std::atomic<Output*> g_output{nullptr};
std::atomic<std::uint8_t> g_min_level{rank(Level::off)};
std::atomic<bool> g_initialized{false};
std::once_flag g_once;

Output* make_output(OutputOptions options) {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
  auto sink = std::make_shared<LineSink>(options.color, std::move(options.sink));
  sink->set_formatter(std::move(formatter));

  auto* out = new Output{std::move(options.filter), nullptr, nullptr};
  out->writer = std::make_shared<spdlog::logger>("velta", sink);
  out->writer->set_level(spdlog::level::trace);
  out->bridge = std::make_shared<spdlog::logger>("velta_bridge", sink);
  out->bridge->set_level(to_spdlog(out->filter.lowest_enabled()));
  return out;
}

void install(OutputOptions options) {
  Output* out = make_output(std::move(options));
  Output* old = g_output.exchange(out, std::memory_order_acq_rel);
  if (old != nullptr) {
    static auto* retired = new std::vector<Output*>();
    retired->push_back(old);
  }
  // Records of code that logs through spdlog directly reach the same output.
  spdlog::set_default_logger(out->bridge);
  g_min_level.store(rank(out->filter.lowest_enabled()), std::memory_order_relaxed);
  g_initialized.store(true, std::memory_order_release);
  VLOG_INFO(kDefaultTarget, "Log output ready with environment filter \"{}\"", out->filter.text());
}

void init_logging() { install(OutputOptions{LogFilter::from_env(), color_from_env(), {}}); }

}  // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter filter;
  filter.text_ = std::string(text);
  bool any = false;
  std::optional<Level> default_level;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view item = trim_ascii(text.substr(0, comma));
    if (!item.empty()) {
      const auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(item);
        if (!level) return std::nullopt;
        default_level = *level;
      } else {
        const std::string_view target = trim_ascii(item.substr(0, eq));
        auto level = parse_level(trim_ascii(item.substr(eq + 1)));
        if (target.empty() || !level) return std::nullopt;
        bool replaced = false;
        for (auto& d : filter.directives_) {
          if (d.target == target) {
            d.level = *level;
            replaced = true;
          }
        }
        if (!replaced) filter.directives_.push_back(Directive{std::string(target), *level});
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;

  filter.default_level_ = default_level.value_or(Level::off);
  filter.lowest_ = filter.default_level_;
  for (const auto& d : filter.directives_) {
    if (rank(d.level) < rank(filter.lowest_)) filter.lowest_ = d.level;
  }
  return filter;
}

LogFilter LogFilter::from_value(const std::optional<std::string>& value) {
  if (value) {
    if (auto filter = parse(*value)) return *std::move(filter);
  }
  return *parse("info");
}

LogFilter LogFilter::from_env() { return from_value(env_text(kFilterVariable)); }

bool LogFilter::enabled(Level level, std::string_view target) const noexcept {
  Level threshold = default_level_;
  std::size_t best = 0;
  bool matched = false;
  for (const auto& d : directives_) {
    if (target.starts_with(d.target) && (!matched || d.target.size() > best)) {
      threshold = d.level;
      best = d.target.size();
      matched = true;
    }
  }
  return level != Level::off && threshold != Level::off && rank(level) >= rank(threshold);
}

bool color_wanted(const std::optional<std::string>& no_color, bool terminal) {
  return terminal && (!no_color || no_color->empty());
}

bool color_from_env() {
  const char* value = std::getenv("NO_COLOR");
  return color_wanted(value ? std::optional<std::string>(value) : std::nullopt, ::isatty(STDOUT_FILENO) == 1);
}

bool level_possible(Level level) noexcept {
  return rank(level) >= g_min_level.load(std::memory_order_relaxed);
}

bool enabled(Level level, std::string_view target) noexcept {
  const Output* out = g_output.load(std::memory_order_acquire);
  return out != nullptr && out->filter.enabled(level, target);
}

void write(Level level, std::string_view, std::string_view message) noexcept {
  const Output* out = g_output.load(std::memory_order_acquire);
  if (out == nullptr || level == Level::off) return;
  try {
    out->writer->log(to_spdlog(level), spdlog::string_view_t(message.data(), message.size()));
  } catch (...) {
    // A record that cannot be written is lost; the caller goes on.
  }
}

void init_logging_once() { std::call_once(g_once, init_logging); }

bool is_initialized() noexcept { return g_initialized.load(std::memory_order_acquire); }

void flush() noexcept {
  if (const Output* out = g_output.load(std::memory_order_acquire)) {
    try {
      out->writer->flush();
    } catch (...) {
    }
  }
  std::fflush(stdout);
}

void reinit_logging_for_testing(OutputOptions options) {
  std::call_once(g_once, [] {});
  install(std::move(options));
}

}  // namespace velta::util::log
