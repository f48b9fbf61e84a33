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

Result<std::string> create_checkpoint_atomic(Store& db, const std::string& base_dir, std::string_view prefix) {
  const std::string stamp = checkpoint_utc_stamp();
  const fs::path final_dir = fs::path(base_dir) / fmt::format("{}_{}", prefix, stamp);
  const fs::path temp_dir = fs::path(base_dir) / fmt::format("{}_{}_tmp", prefix, stamp);
  std::error_code ec;
  if (!temp_dir.parent_path().empty()) fs::create_directories(temp_dir.parent_path(), ec);
  if (ec) return Err(fmt::format("Failed to create parent dirs for temp_dir: {}", ec.message()));
  if (!final_dir.parent_path().empty()) fs::create_directories(final_dir.parent_path(), ec);
  if (ec) return Err(fmt::format("Failed to create parent dirs for final_dir: {}", ec.message()));
  if (auto flushed = db.flush_all(); !flushed) {
    return Err(fmt::format("Failed to flush DB before checkpoint: {}", flushed.error()));
  }
  if (fs::exists(fs::symlink_status(temp_dir, ec))) {
    fs::remove_all(temp_dir, ec);
    if (ec) return Err(fmt::format("Failed to remove stale temp dir: {}", ec.message()));
  }
  rocksdb::Checkpoint* raw = nullptr;
  rocksdb::Status st = rocksdb::Checkpoint::Create(&db.raw(), &raw);
  std::unique_ptr<rocksdb::Checkpoint> checkpoint(raw);
  if (!st.ok() || !checkpoint) {
    return Err(fmt::format("Failed to create RocksDB Checkpoint object: {}",
                           st.ok() ? "Could not create checkpoint object." : st.ToString()));
  }
  st = checkpoint->CreateCheckpoint(temp_dir.string(), 0);
  if (!st.ok()) {
    fs::remove_all(temp_dir, ec);
    return Err(fmt::format("Failed to create checkpoint: {}", st.ToString()));
  }
  // rename() would replace an empty directory of the final name: a target already there is refused.
  if (fs::exists(fs::symlink_status(final_dir, ec))) {
    ec = std::make_error_code(std::errc::file_exists);
  } else {
    fs::rename(temp_dir, final_dir, ec);
  }
  if (ec) {
    std::error_code ignored;
    fs::remove_all(temp_dir, ignored);
    return Err(fmt::format("Failed to rename temp checkpoint dir: {}", ec.message()));
  }
  return final_dir.string();
}

bool is_node_checkpoint_dir_name(std::string_view name) {
  return name.starts_with("checkpoint_") || name.starts_with("backup_snapshot_");
}

std::size_t prune_checkpoint_dirs(const std::string& dir, std::size_t keep) {
  std::error_code ec;
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (!it->is_directory(entry_ec) || it->is_symlink(entry_ec)) continue;
    if (!is_node_checkpoint_dir_name(it->path().filename().string())) continue;
    fs::file_time_type modified = fs::last_write_time(it->path(), entry_ec);
    if (entry_ec) modified = fs::file_time_type::min();
    found.emplace_back(modified, it->path());
  }
  if (found.size() <= keep) return 0;
  std::sort(found.begin(), found.end());
  std::size_t removed = 0;
  for (std::size_t i = 0; i + keep < found.size(); ++i) {
    std::error_code rm_ec;
    fs::remove_all(found[i].second, rm_ec);
    if (!rm_ec) ++removed;
  }
  return removed;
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
