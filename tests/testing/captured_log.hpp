#pragma once
// Test helper: keeps every log record written while alive (level and message, from any
// thread), from the line after its own set-up line on; logging is silenced when it ends.
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/log.hpp"

namespace velta::test_support {

class CapturedLog {
 public:
  struct Line {
    util::log::Level level;
    std::string text;
  };

  explicit CapturedLog(std::string_view filter = "trace") {
    util::log::reinit_logging_for_testing(util::log::OutputOptions{
        util::log::LogFilter::from_value(std::string(filter)), false, [this](const util::log::Record& r) {
          std::lock_guard lock(mutex_);
          lines_.push_back({r.level, std::string(r.message)});
        }});
    clear();  // the set-up line of the new output
  }
  ~CapturedLog() {
    util::log::reinit_logging_for_testing(
        util::log::OutputOptions{util::log::LogFilter::from_value("off"), false, [](const util::log::Record&) {}});
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // Lines containing `part`.
  std::size_t count(std::string_view part) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.text.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  bool contains(std::string_view part) const { return count(part) > 0; }
  // A line containing `part` at `level`.
  bool has(std::string_view part, util::log::Level level) const {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_) {
      if (l.level == level && l.text.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.reserve(lines_.size());
    for (const auto& l : lines_) out.push_back(l.text);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace velta::test_support
