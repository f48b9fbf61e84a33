#pragma once
// Test helper: a fresh folder, removed with everything in it when the scope ends. It lives
// under the system's temporary directory, or under /dev/shm when asked and that is writable
// (RocksDB syncs a lot while it creates its column families).

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace velta::test_support {

class TempDir {
 public:
  enum class Place { system_temp, shm_if_writable };

  explicit TempDir(const std::string& prefix = "velta-test", Place place = Place::system_temp) {
    std::string pattern = (base(place) / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }
  // The path of `name` inside the folder, as text.
  std::string sub(std::string_view name) const { return (path_ / name).string(); }

  // /dev/shm when it is there and writable, else the system's temporary directory.
  static std::filesystem::path base(Place place) {
    std::error_code ec;
    if (place == Place::shm_if_writable && std::filesystem::is_directory("/dev/shm", ec) &&
        ::access("/dev/shm", W_OK) == 0) {
      return "/dev/shm";
    }
    return std::filesystem::temp_directory_path();
  }

 private:
  std::filesystem::path path_;
};

}  // namespace velta::test_support
