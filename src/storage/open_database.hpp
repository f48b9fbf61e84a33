#pragma once
// Opening the node's storage at start-up: the directory layout, the main database, the
// process-wide GLOBAL_DATABASE and DB_WRITER, and the contract store over the database.
// The layout comes from the path settings (storage/storage_paths.hpp).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "storage/database.hpp"
#include "storage/db_writer.hpp"
#include "storage/storage_paths.hpp"
#include "util/result.hpp"

namespace velta::contract {
class ContractStore;
}

namespace velta::storage {

// Services of later subsystems that the opening calls when given (empty: skipped).
struct OpenDatabaseHooks {
  SlotAccountFileOpener open_account_file = no_slot_account_file;  // the start slot's account file
  std::function<void()> clear_account_caches;                      // the account store's caches
  std::function<void(std::uint64_t epoch)> warm_leader_schedule;  // leader-schedule cache
  // The contract store over the opened database.
  std::function<std::shared_ptr<contract::ContractStore>(std::shared_ptr<Store>)> open_contract_store;
};

struct OpenedDatabase {
  std::shared_ptr<Database> db;
  DbWriterSender writer;
  DbWriterTask writer_task;
  StorageLayout layout;
  std::shared_ptr<contract::ContractStore> contract_store;  // empty without the hook
};

// Creates the directories, opens the main database (never repairing it), publishes it as
// GLOBAL_DATABASE, starts the writer and publishes its sender as DB_WRITER (a second call
// keeps the first values and logs so), builds the contract store, clears the account caches
// and warms the leader schedule for the epoch of the latest block and the next. The first
// directory or open failure is returned.
Result<OpenedDatabase> open_database(const std::optional<std::string>& db_path, const StoragePaths& paths,
                                     DatabaseIdentity identity, const OpenDatabaseHooks& hooks = {});

}  // namespace velta::storage
