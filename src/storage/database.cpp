#include "storage/database.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "storage/storage_paths.hpp"
#include "storage/schema.hpp"
#include "util/fatal.hpp"
#include "util/log.hpp"

namespace velta::storage {
namespace fs = std::filesystem;
namespace {

// The directory holding `db_path`; "." when it has none (a bare name, or the root).
fs::path parent_or_current(const std::string& db_path) {
  std::string trimmed = db_path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const fs::path p(trimmed);
  const fs::path parent = p.parent_path();
  if (parent.empty() || parent == p) return fs::path(".");
  return parent;
}

Status flush_global_wal(bool sync) {
  auto db = global_database();
  if (!db) return {};
  return db->db().flush_wal(sync);
}

}  // namespace

Database::Database(std::string path, DatabaseIdentity identity, std::shared_ptr<Store> db,
                   SlotAccountFileHandle slot_storage)
    : path_(std::move(path)),
      node_id_(std::move(identity.node_id)),
      node_pubkey_(std::move(identity.node_pubkey)),
      db_(std::move(db)),
      slot_storage_(std::move(slot_storage)) {
  lookup_map = std::make_shared<Locked<std::unordered_map<std::string, Bytes>>>();
  lru_cache = std::make_shared<Locked<util::LruMap<std::string, Bytes>>>(kLruCapacity);
  concurrent_map = std::make_shared<util::ShardedMap<std::string, Bytes>>();
  aux_map = std::make_shared<Locked<std::unordered_map<std::string, Bytes>>>();
  timed_list = std::make_shared<Locked<TimedList>>();
  timed_list->value.created = std::chrono::steady_clock::now();
  map_and_list = std::make_shared<Locked<MapAndList>>();
  zeroed_record = std::make_shared<Locked<ZeroedRecord>>();
}

Result<std::shared_ptr<Database>> Database::initialize(const std::string& db_path, DatabaseIdentity identity,
                                                       const SlotAccountFileOpener& open_account_file) {
  VLOG_INFO(kStorageLogTarget, "🔵 [DATABASE] Database::initialize() called with db_path: {}", db_path);
  VLOG_INFO(kStorageLogTarget, "🔵 [DATABASE] node_id from get_node_id_sync(): {}", identity.node_id);

  const std::uint64_t start_slot = genesis_marker_missing() ? 0 : 1;
  const fs::path account_dir = parent_or_current(db_path) / ("accounts/slot_" + std::to_string(start_slot));
  VLOG_INFO(kStorageLogTarget, "🔵 [DATABASE] About to create_dir_all: {}", account_dir.string());
  std::error_code ec;
  fs::create_directories(account_dir, ec);
  if (ec) return Err(ec.message());
  VLOG_INFO(kStorageLogTarget, "🔵 [DATABASE] Successfully created directory: {}", account_dir.string());

  VLOG_INFO(kStorageLogTarget, "Attempting to open RocksDB at {}...", db_path);
  const std::vector<std::string> existing = Store::existing_column_families(db_path);
  for (std::string_view name : MAIN_COLUMN_FAMILIES) {
    if (std::find(existing.begin(), existing.end(), name) == existing.end()) {
      VLOG_INFO(kStorageLogTarget, "🔎 [DB_INIT] Creating column family: {}", name);
    } else {
      VLOG_DEBUG(kStorageLogTarget, "🔎 [DB_INIT] Opening column family: {}", name);
    }
  }
  auto opened = Store::open(db_path, MAIN_COLUMN_FAMILIES);
  if (!opened) {
    VLOG_ERROR(kStorageLogTarget,
               "❌ Failed to open database at {}: {}. Automatic RocksDB repair is disabled; restore an "
               "operator-verified backup or snapshot into a separate path.",
               db_path, opened.error());
    return Err(std::move(opened).error());
  }
  std::shared_ptr<Store> store = std::move(*opened);

  std::size_t created = 0;
  for (std::string_view name : MAIN_COLUMN_FAMILIES) {
    if (store->has_cf(name)) continue;
    VLOG_INFO(kStorageLogTarget, "🧱 [DB_INIT] Creating missing column family at startup: {}", name);
    auto made = store->create_column_family(name);
    if (!made) return Err(fmt::format("Failed to create column family {}: {}", name, made.error()));
    ++created;
  }
  if (created > 0) {
    VLOG_INFO(kStorageLogTarget, "🧱 [DB_INIT] Added {} missing column families to existing ledger", created);
  }
  VLOG_INFO(kStorageLogTarget, "✅ Database instance opened successfully.");

  auto slot_storage = open_account_file(start_slot, account_dir.string());
  if (!slot_storage) return Err(std::move(slot_storage).error());

  std::shared_ptr<Database> db(
      new Database(db_path, std::move(identity), std::move(store), std::move(*slot_storage)));
  if (genesis_marker_missing()) {
    VLOG_INFO(kStorageLogTarget,
              "[GENESIS] Genesis node detected; deferring all state writes to the guarded initializer");
  }
  return db;
}

Status put_in_column_family(const Database& db, std::string_view cf_name, BytesRef key, BytesRef value) {
  ColumnFamily cf = db.db().cf(cf_name);
  if (!cf) return Err(fmt::format("❌ Column family '{}' not found", cf_name));
  if (auto st = db.db().put(cf, key, value); !st) {
    return Err(fmt::format("❌ Failed to put key-value pair in column family '{}': {}", cf_name, st.error()));
  }
  return {};
}

std::string genesis_marker_path() {
  return resolve_data_dir(installed_storage_paths()) + "/genesis_marker";
}

bool genesis_marker_missing() {
  std::error_code ec;
  const auto st = fs::status(genesis_marker_path(), ec);
  return ec || !fs::exists(st);
}

void set_global_database(std::shared_ptr<Database> db) {
  if (GLOBAL_DATABASE.is_set()) {
    VLOG_WARN(kStorageLogTarget, "GLOBAL_DATABASE already set; reusing existing handle");
    return;
  }
  GLOBAL_DATABASE.set(std::move(db));
  util::set_wal_flush_hook(&flush_global_wal);
}

std::shared_ptr<Database> global_database() {
  auto* cell = GLOBAL_DATABASE.get();
  return cell ? *cell : nullptr;
}

}  // namespace velta::storage
