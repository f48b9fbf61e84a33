#include "storage/storage_paths.hpp"

#include <filesystem>
#include <mutex>

#include "node/data_dir.hpp"

namespace velta::storage {
namespace {

std::string path_under(const std::string& dir, const char* name) { return dir + "/" + name; }

std::mutex& paths_mutex() {
  static std::mutex m;
  return m;
}

StoragePaths& paths_cell() {
  static StoragePaths paths;
  return paths;
}

}  // namespace

std::optional<std::string> database_directory(const std::string& path) {
  const std::filesystem::path p(path);
  const std::filesystem::path parent = p.parent_path();
  if (parent.empty() || parent == p) return std::nullopt;
  return parent.string();
}

std::string resolve_data_dir(const StoragePaths& paths) {
  return paths.data_dir ? *paths.data_dir : node::default_data_dir(paths.node_id);
}

std::string resolve_db_path(const StoragePaths& paths) {
  return paths.database_path ? *paths.database_path : path_under(resolve_data_dir(paths), "database");
}

std::string resolve_backup_dir(const StoragePaths& paths) {
  return paths.backup_path ? *paths.backup_path : path_under(resolve_data_dir(paths), "backup");
}

std::string resolve_checkpoint_dir(const StoragePaths& paths) {
  return paths.checkpoint_path ? *paths.checkpoint_path : path_under(resolve_data_dir(paths), "checkpoints");
}

std::string ledger_db_path(const StoragePaths& paths) {
  return paths.ledger_path ? *paths.ledger_path : path_under(resolve_data_dir(paths), "ledger_db");
}

StorageLayout storage_layout(const StoragePaths& paths, const std::optional<std::string>& db_path) {
  StorageLayout l;
  if (db_path) {
    l.database_path = *db_path;
    l.data_dir = database_directory(*db_path).value_or("./data");
  } else {
    l.data_dir = resolve_data_dir(paths);
    l.database_path = resolve_db_path(paths);
  }
  l.ledger_dir = paths.ledger_path.value_or(path_under(l.data_dir, "ledger_db"));
  l.snapshot_dir = paths.snapshot_path.value_or(path_under(l.data_dir, "snapshots"));
  l.backup_dir = paths.backup_path.value_or(path_under(l.data_dir, "backup"));
  l.checkpoint_dir = paths.checkpoint_path.value_or(path_under(l.data_dir, "checkpoints"));
  return l;
}

void install_storage_paths(StoragePaths paths) {
  std::lock_guard lock(paths_mutex());
  paths_cell() = std::move(paths);
}

StoragePaths installed_storage_paths() {
  std::lock_guard lock(paths_mutex());
  return paths_cell();
}

}  // namespace velta::storage
