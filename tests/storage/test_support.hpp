#pragma once
// Fixtures shared by the storage tests: a fresh temporary directory per test, removed with
// everything in it at the end; a main database opened inside it.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "storage/database.hpp"

namespace velta::storage::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velta-storage-XXXXXX").string();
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
  std::string sub(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::shared_ptr<Database> open_main(const TempDir& dir, const std::string& name = "main") {
  auto db = Database::initialize(dir.sub(name), DatabaseIdentity{"node-test", "pubkey-test"});
  if (!db) throw std::runtime_error("open failed: " + db.error());
  return std::move(*db);
}

}  // namespace velta::storage::testing
