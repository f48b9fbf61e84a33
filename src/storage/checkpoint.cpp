#include "storage/checkpoint.hpp"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <memory>
#include <system_error>
#include <tuple>
#include <vector>

#include <fmt/core.h>
#include <rocksdb/db.h>
#include <rocksdb/utilities/checkpoint.h>

#include "storage/database.hpp"
#include "util/clock.hpp"
#include "util/env.hpp"
#include "util/log.hpp"

namespace velta::storage {
namespace fs = std::filesystem;
namespace {

std::string checkpoint_utc_stamp() {
  const std::time_t t = std::chrono::system_clock::to_time_t(util::wall_now());
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof(buf), "%Y%m%d%H%M%S", &tm);
  return std::string(buf, n);
}

}  // namespace

Result<std::string> create_checkpoint(Store& db, const std::string& base_dir, std::string_view name) {
  const fs::path target = fs::path(base_dir) / fmt::format("{}_{}", name, checkpoint_utc_stamp());
  const fs::path parent = target.parent_path();
  std::error_code ec;
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return Err(fmt::format("creating parent dir {}: {}", parent.string(), ec.message()));
  }
  if (fs::exists(fs::symlink_status(target, ec))) {
    fs::remove_all(target, ec);
    if (ec) return Err(fmt::format("removing existing {}: {}", target.string(), ec.message()));
  }
  rocksdb::Checkpoint* raw = nullptr;
  rocksdb::Status st = rocksdb::Checkpoint::Create(&db.raw(), &raw);
  std::unique_ptr<rocksdb::Checkpoint> checkpoint(raw);
  if (!st.ok()) return Err(fmt::format("initialising RocksDB Checkpoint: {}", st.ToString()));
  if (!checkpoint) return Err("initialising RocksDB Checkpoint: Could not create checkpoint object.");
  st = checkpoint->CreateCheckpoint(target.string(), 0);
  if (!st.ok()) return Err(fmt::format("creating checkpoint in {}: {}", target.string(), st.ToString()));
  VLOG_INFO(kStorageLogTarget, "\u2705 checkpoint created: {}", target.string());
  return target.string();
}

std::size_t prune_checkpoints(const std::string& base_dir, std::string_view prefix, std::size_t keep) {
  std::error_code ec;
  std::vector<std::tuple<std::uint64_t, std::string, fs::path>> found;
  for (fs::directory_iterator it(base_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string rest = name.substr(prefix.size());
    const auto sep = rest.find('_');
    if (sep == std::string::npos) continue;
    auto slot = util::parse_unsigned_u64(rest.substr(0, sep));
    std::error_code dir_ec;
    if (!slot || !it->is_directory(dir_ec)) continue;
    found.emplace_back(*slot, rest.substr(sep + 1), it->path());
  }
  if (found.size() <= keep) return 0;
  std::sort(found.begin(), found.end());
  std::size_t removed = 0;
  for (std::size_t i = 0; i + keep < found.size(); ++i) {
    const fs::path& dir = std::get<2>(found[i]);
    fs::remove_all(dir, ec);
    if (ec) {
      VLOG_WARN(kStorageLogTarget, "Failed to remove old checkpoint {}: {}", dir.string(), ec.message());
      continue;
    }
    ++removed;
  }
  return removed;
}

Status flush_wal_with_sync_policy(Store& db) { return db.flush_wal(util::wal_sync_enabled()); }

}  // namespace velta::storage
