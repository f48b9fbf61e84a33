#pragma once
// Test helper: keeps every log record written while alive (level and message, from any
// thread), from the line after its own set-up line on; logging is silenced when it ends.
#include <cstddef>
#include <memory>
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

  // The sink shares the lines with this object: a writer on another thread that took the
  // output just before it was replaced may still reach them after this object is gone.
  explicit CapturedLog(std::string_view filter = "trace") {
    util::log::reinit_logging_for_testing(util::log::OutputOptions{
        util::log::LogFilter::from_value(std::string(filter)), false, [state = state_](const util::log::Record& r) {
          std::lock_guard lock(state->mutex);
          state->lines.push_back({r.level, std::string(r.message)});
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
    std::lock_guard lock(state_->mutex);
    std::size_t n = 0;
    for (const auto& l : state_->lines) n += l.text.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  bool contains(std::string_view part) const { return count(part) > 0; }
  // A line containing `part` at `level`.
  bool has(std::string_view part, util::log::Level level) const {
    std::lock_guard lock(state_->mutex);
    for (const auto& l : state_->lines) {
      if (l.level == level && l.text.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<Line> lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> out;
    out.reserve(state_->lines.size());
    for (const auto& l : state_->lines) out.push_back(l.text);
    return out;
  }
  void clear() {
    std::lock_guard lock(state_->mutex);
    state_->lines.clear();
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<Line> lines;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace velta::test_support
