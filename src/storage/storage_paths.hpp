#pragma once
// Where the node's stores live: plain path settings that start-up takes from the configuration
// and hands to storage, and the directory layout derived from them.
//
// Layout (a configured path is used unchanged, else derived from the data directory):
//   data directory   data_dir,        else "./data/validator_{node_id or default}"
//   main database    database_path,   else "{data}/database"
//   ledger database  ledger_path,     else "{data}/ledger_db"
//   snapshots        snapshot_path,   else "{data}/snapshots"
//   backups          backup_path,     else "{data}/backup"
//   checkpoints      checkpoint_path, else "{data}/checkpoints"
// With an explicit database path the data directory for the derived rows is that path's
// directory ("./data" for a bare name or the root).
#include <optional>
#include <string>

namespace velta::storage {

struct StoragePaths {
  std::optional<std::string> data_dir;
  std::optional<std::string> node_id;
  std::optional<std::string> database_path;
  std::optional<std::string> ledger_path;
  std::optional<std::string> snapshot_path;
  std::optional<std::string> backup_path;
  std::optional<std::string> checkpoint_path;
};

struct StorageLayout {
  std::string data_dir;
  std::string database_path;
  std::string ledger_dir;
  std::string snapshot_dir;
  std::string backup_dir;
  std::string checkpoint_dir;
};

std::string resolve_data_dir(const StoragePaths& paths);
std::string resolve_db_path(const StoragePaths& paths);
std::string resolve_backup_dir(const StoragePaths& paths);
std::string resolve_checkpoint_dir(const StoragePaths& paths);
// ledger_path when set, else "{data directory}/ledger_db".
std::string ledger_db_path(const StoragePaths& paths);

// The directory part of a database path; nullopt for a bare name or the root.
std::optional<std::string> database_directory(const std::string& path);

StorageLayout storage_layout(const StoragePaths& paths, const std::optional<std::string>& db_path);

// The paths of this process, installed by start-up once the configuration is read (a later
// install replaces them); before that, the defaults (no setting given).
void install_storage_paths(StoragePaths paths);
StoragePaths installed_storage_paths();

}  // namespace velta::storage
