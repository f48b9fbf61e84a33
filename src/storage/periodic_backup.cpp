#include "storage/periodic_backup.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "runtime/blocking_pool.hpp"
#include "runtime/task_group.hpp"
#include "runtime/timer.hpp"
#include "storage/checkpoint.hpp"
#include "storage/database.hpp"
#include "util/duration_format.hpp"
#include "util/log.hpp"

namespace velta::storage {

std::string resolve_backup_dir(const std::optional<std::string>& backup_path, const std::string& data_dir) {
  if (backup_path) return *backup_path;
  return (std::filesystem::path(data_dir) / "backup").string();
}

std::optional<std::string> run_backup_cycle(Store& db, const std::string& db_dir, const std::string& backup_dir) {
  VLOG_INFO(kStorageLogTarget, "⏳ [Backup Task] Kicking off periodic backup…");
  const auto started = std::chrono::steady_clock::now();
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::path(db_dir) / "CURRENT", ec)) {
    VLOG_WARN(kStorageLogTarget, "Skipping backup: DB not yet initialised at {}", db_dir);
    prune_old_backups(backup_dir);
    return std::nullopt;
  }
  auto created = create_checkpoint(db, backup_dir, "backup_snapshot");
  if (!created) {
    VLOG_ERROR(kStorageLogTarget, "[Backup Task] FAILED: {}", created.error());
    return std::nullopt;
  }
  VLOG_INFO(kStorageLogTarget, "✅ [Backup Task] Backup created at {} in {}", *created,
            util::format_duration(std::chrono::steady_clock::now() - started));
  prune_old_backups(backup_dir);
  return std::move(*created);
}

runtime::Task<void> periodic_backup_loop(std::string backup_dir, std::shared_ptr<Database> db,
                                         std::uint64_t interval_secs) {
  for (;;) {
    auto pause = runtime::sleep(std::chrono::seconds(interval_secs));
    co_await std::move(pause);
    auto cycle = runtime::run_blocking([db, backup_dir] { return run_backup_cycle(db->db(), db->path(), backup_dir); });
    co_await std::move(cycle);
  }
}

void spawn_periodic_backup(runtime::TaskGroup& tasks, std::string backup_dir, std::shared_ptr<Database> db,
                           std::uint64_t interval_secs) {
  VLOG_INFO(kStorageLogTarget,
            "💾 Periodic backup task started. Interval: {} s; first backup delayed until after startup settles",
            interval_secs);
  if (!tasks.try_spawn(periodic_backup_loop(std::move(backup_dir), std::move(db), interval_secs))) {
    VLOG_ERROR(kStorageLogTarget, "Periodic backup task could not be started");
  }
}

}  // namespace velta::storage
