#pragma once
// Test helper: keeps the log messages written while alive (any thread), from the line after
// its own set-up line on; logging is silenced afterwards.
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/log.hpp"

namespace velta::test_support {

class CapturedLog {
 public:
  explicit CapturedLog(std::string_view filter = "trace") {
    util::log::reinit_logging_for_testing(util::log::OutputOptions{
        util::log::LogFilter::from_value(std::string(filter)), false, [this](const util::log::Record& r) {
          std::lock_guard lock(mutex_);
          messages_.emplace_back(r.message);
        }});
    clear();  // the set-up line of the new output
  }
  ~CapturedLog() {
    util::log::reinit_logging_for_testing(
        util::log::OutputOptions{util::log::LogFilter::from_value("off"), false, [](const util::log::Record&) {}});
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // Messages containing `text`.
  std::size_t count(std::string_view text) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& m : messages_) n += m.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  bool contains(std::string_view text) const { return count(text) > 0; }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    messages_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
};

}  // namespace velta::test_support
