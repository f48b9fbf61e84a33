#include "storage/open_database.hpp"

#include <filesystem>
#include <system_error>

#include "node/data_dir.hpp"
#include "storage/records.hpp"
#include "util/log.hpp"

namespace velta::storage {
namespace fs = std::filesystem;
namespace {

constexpr std::uint64_t kSlotsPerEpoch = 172'800;

std::string under(const std::string& dir, const char* name) { return dir + "/" + name; }

// The directory part of a database path; nullopt for a bare name or the root.
std::optional<std::string> directory_part(const std::string& path) {
  const fs::path p(path);
  const fs::path parent = p.parent_path();
  if (parent.empty() || parent == p) return std::nullopt;
  return parent.string();
}

}  // namespace

std::string resolve_data_dir(const node::NodeConfig& config) { return node::node_data_dir(config); }

std::string resolve_db_path(const node::NodeConfig& config) {
  return config.database_path ? *config.database_path : under(resolve_data_dir(config), "database");
}

std::string resolve_backup_dir(const node::NodeConfig& config) {
  return config.backup_path ? *config.backup_path : under(resolve_data_dir(config), "backup");
}

std::string resolve_checkpoint_dir(const node::NodeConfig& config) {
  return config.checkpoint_path ? *config.checkpoint_path : under(resolve_data_dir(config), "checkpoints");
}

StorageLayout storage_layout(const node::NodeConfig& config, const std::optional<std::string>& db_path) {
  StorageLayout l;
  if (db_path) {
    l.database_path = *db_path;
    l.data_dir = directory_part(*db_path).value_or("./data");
  } else {
    l.data_dir = resolve_data_dir(config);
    l.database_path = resolve_db_path(config);
  }
  l.ledger_dir = config.ledger_path.value_or(under(l.data_dir, "ledger_db"));
  l.snapshot_dir = config.snapshot_path.value_or(under(l.data_dir, "snapshots"));
  l.backup_dir = config.backup_path.value_or(under(l.data_dir, "backup"));
  l.checkpoint_dir = config.checkpoint_path.value_or(under(l.data_dir, "checkpoints"));
  return l;
}

Result<OpenedDatabase> open_database(const std::optional<std::string>& db_path, const node::NodeConfig& config,
                                     DatabaseIdentity identity, const OpenDatabaseHooks& hooks) {
  StorageLayout layout = storage_layout(config, db_path);

  std::error_code ec;
  if (auto parent = directory_part(layout.database_path)) {
    fs::create_directories(*parent, ec);
    if (ec) return Err(ec.message());
  }
  for (const std::string* dir : {&layout.database_path, &layout.ledger_dir, &layout.snapshot_dir, &layout.backup_dir,
                                 &layout.checkpoint_dir}) {
    VLOG_INFO(kStorageLogTarget, "Creating directory: {}", *dir);
    fs::create_directories(*dir, ec);
    if (ec) return Err(ec.message());
  }

  auto opened = Database::initialize(layout.database_path, std::move(identity), hooks.open_account_file);
  if (!opened) {
    VLOG_ERROR(kStorageLogTarget, "Database initialization failed closed; the ledger was not repaired or deleted: {}",
               opened.error());
    return Err(std::move(opened).error());
  }
  VLOG_INFO(kStorageLogTarget, "Database initialised.");
  std::shared_ptr<Database> db = std::move(*opened);
  set_global_database(db);

  SpawnedDbWriter writer = spawn_db_writer(db);
  VLOG_INFO(kStorageLogTarget, "Background RocksDB writer started.");
  if (DB_WRITER.is_set()) {
    VLOG_WARN(kStorageLogTarget, "DB_WRITER was already initialised, using existing instance");
  } else {
    DB_WRITER.set(writer.sender);
  }

  std::shared_ptr<contract::ContractStore> contract_store;
  if (hooks.open_contract_store) contract_store = hooks.open_contract_store(db->db_handle());

  if (hooks.clear_account_caches) hooks.clear_account_caches();
  VLOG_INFO(kStorageLogTarget, "Cleared in-memory caches.");

  const auto latest = read_latest_block_key(*db);
  const std::uint64_t epoch = latest ? latest->slot / kSlotsPerEpoch : 0;
  if (hooks.warm_leader_schedule) {
    hooks.warm_leader_schedule(epoch);
    hooks.warm_leader_schedule(epoch + 1);
  }
  VLOG_INFO(kStorageLogTarget, "DB open complete; ledger identity preflight is still pending.");
  return OpenedDatabase{std::move(db), std::move(writer.sender), std::move(writer.task), std::move(layout),
                        std::move(contract_store)};
}

}  // namespace velta::storage
