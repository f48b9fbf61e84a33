#pragma once
// The main database: one RocksDB database with the 48 families of MAIN_COLUMN_FAMILIES,
// wrapped with the node's identity and a few in-memory members in one `Database`.
//
// Database::initialize opens it once at start-up, creating the database and any missing
// family; a database RocksDB cannot open (corruption, a lock held by another process, a
// family not in the list) is refused and never repaired, deleted or replaced. The opened
// database is published once, process-wide, as GLOBAL_DATABASE.
//
// All typed reads and writes go through db() and look their family up by name at each use.
// Calls block the calling thread (run them on the blocking pool from async code).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "storage/slot_account_file.hpp"
#include "storage/store.hpp"
#include "util/bytes.hpp"
#include "util/lru_map.hpp"
#include "util/result.hpp"
#include "util/set_once.hpp"
#include "util/sharded_map.hpp"

namespace velta::storage {

// Log target of the database layer.
inline constexpr std::string_view kStorageLogTarget = "velta_storage";

// A value behind its own read/write lock.
template <class T>
struct Locked {
  mutable std::shared_mutex mutex;
  T value;

  template <class... Args>
  explicit Locked(Args&&... args) : value(std::forward<Args>(args)...) {}
};

// Who this node is, as the caller resolved it (node id, base58 of the node public key).
struct DatabaseIdentity {
  std::string node_id;
  std::string node_pubkey;
};

class Database {
 public:
  // In-memory members; their use belongs to the services that take them.
  struct TimedList {
    std::vector<Bytes> items;
    std::chrono::steady_clock::time_point created;
    std::uint64_t limit = 1000;
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
  };
  struct MapAndList {
    std::unordered_map<std::string, Bytes> map;
    std::vector<std::string> list;
  };
  struct ZeroedRecord {
    std::uint64_t first = 0;
    std::uint64_t second = 0;
  };
  static constexpr std::size_t kLruCapacity = 1'000'000;

  // Opens or creates the main database at `db_path` (steps logged as the operator sees
  // them). The start slot is 1 when the genesis marker file exists, else 0; its account
  // directory "<parent of db_path or .>/accounts/slot_{n}" is created first and handed to
  // `open_account_file`. Errors: the directory's I/O error; RocksDB's open error; "Failed
  // to create column family {}: {}"; the opener's error. Writes no records.
  static Result<std::shared_ptr<Database>> initialize(const std::string& db_path, DatabaseIdentity identity,
                                                      const SlotAccountFileOpener& open_account_file =
                                                          no_slot_account_file);

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& path() const { return path_; }
  const std::string& node_id() const { return node_id_; }
  const std::string& node_pubkey() const { return node_pubkey_; }
  Store& db() const { return *db_; }
  const std::shared_ptr<Store>& db_handle() const { return db_; }
  const SlotAccountFileHandle& slot_storage() const { return slot_storage_; }

  std::shared_ptr<Locked<std::unordered_map<std::string, Bytes>>> lookup_map;
  std::shared_ptr<Locked<util::LruMap<std::string, Bytes>>> lru_cache;
  std::shared_ptr<util::ShardedMap<std::string, Bytes>> concurrent_map;
  std::shared_ptr<Locked<std::unordered_map<std::string, Bytes>>> aux_map;
  std::shared_ptr<Locked<TimedList>> timed_list;
  std::shared_ptr<Locked<MapAndList>> map_and_list;
  std::shared_ptr<Locked<ZeroedRecord>> zeroed_record;

  // Set once a full scan of `blocks` has given every stored block its block-hash record
  // (see get_block_by_hash); from then on a hash without a record is simply absent.
  mutable std::atomic<bool> block_hash_index_complete{false};

 private:
  Database(std::string path, DatabaseIdentity identity, std::shared_ptr<Store> db,
           SlotAccountFileHandle slot_storage);

  std::string path_;
  std::string node_id_;
  std::string node_pubkey_;
  std::shared_ptr<Store> db_;
  SlotAccountFileHandle slot_storage_;
};

// "{data directory}/genesis_marker" of the installed storage paths (storage/storage_paths.hpp).
std::string genesis_marker_path();
// True when the marker file cannot be examined (absent or inaccessible).
bool genesis_marker_missing();

// Puts one pair into the named family with default write options. Errors: "❌ Column
// family '{}' not found"; "❌ Failed to put key-value pair in column family '{}': {}".
Status put_in_column_family(const Database& db, std::string_view cf_name, BytesRef key, BytesRef value);

// Applies `batch` in one atomic write; the error is RocksDB's text for the caller to wrap.
inline Status write_batch(const Database& db, WriteBatch& batch, WriteMode mode) { return db.db().write(batch, mode); }

// The process-wide main database; empty until set_global_database.
inline util::SetOnce<std::shared_ptr<Database>> GLOBAL_DATABASE{"GLOBAL_DATABASE"};

// Publishes `db` once (a second call logs "GLOBAL_DATABASE already set; reusing existing
// handle" and drops it) and points the fatal-exit WAL flush at the published database.
void set_global_database(std::shared_ptr<Database> db);
// The published database, or nullptr.
std::shared_ptr<Database> global_database();

}  // namespace velta::storage
