#pragma once
// Test helper: makes a folder the working directory for one scope and restores the previous
// one when the scope ends. Tests that use it must not run other threads that rely on the
// working directory meanwhile.

#include <filesystem>
#include <system_error>

namespace velta::test_support {

class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() {
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
  }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path previous_;
};

}  // namespace velta::test_support
