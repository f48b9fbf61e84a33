#pragma once
// The periodic backup of the main database: a checkpoint named "backup_snapshot_{stamp}" in
// the backup directory one interval after start and one interval after each cycle ends,
// then the newest five copies kept.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "runtime/task.hpp"
#include "storage/store.hpp"

namespace velta::runtime {
class TaskGroup;
}

namespace velta::storage {

class Database;

inline constexpr std::uint64_t kBackupIntervalSecs = 600;

// The configured backup path, else "{data_dir}/backup".
std::string resolve_backup_dir(const std::optional<std::string>& backup_path, const std::string& data_dir);

// One cycle (blocking): without a "CURRENT" file in `db_dir` warns "Skipping backup: DB not
// yet initialised at {}" and only prunes; else checkpoints into `backup_dir`, logs the outcome
// and prunes after a success. Gives the new directory.
std::optional<std::string> run_backup_cycle(Store& db, const std::string& db_dir, const std::string& backup_dir);

// Sleeps `interval_secs`, runs a cycle on the blocking pool, and again; never returns.
runtime::Task<void> periodic_backup_loop(std::string backup_dir, std::shared_ptr<Database> db,
                                         std::uint64_t interval_secs);

// Logs the start line and starts the loop in `tasks`.
void spawn_periodic_backup(runtime::TaskGroup& tasks, std::string backup_dir, std::shared_ptr<Database> db,
                           std::uint64_t interval_secs = kBackupIntervalSecs);

}  // namespace velta::storage
