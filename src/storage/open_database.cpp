#include "storage/open_database.hpp"

#include <filesystem>
#include <system_error>

#include "storage/records.hpp"
#include "util/log.hpp"

namespace velta::storage {
namespace fs = std::filesystem;
namespace {

constexpr std::uint64_t kSlotsPerEpoch = 172'800;


}  // namespace

Result<OpenedDatabase> open_database(const std::optional<std::string>& db_path, const StoragePaths& paths,
                                     DatabaseIdentity identity, const OpenDatabaseHooks& hooks) {
  StorageLayout layout = storage_layout(paths, db_path);

  std::error_code ec;
  if (auto parent = database_directory(layout.database_path)) {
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
