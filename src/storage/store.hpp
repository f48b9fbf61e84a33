#pragma once
// A RocksDB database opened with a fixed list of column families, and the small typed
// surface the node uses on it: point reads and writes, write batches with save points,
// cursors, flushes. RocksDB's headers stay out of here; code that needs the raw handles
// includes them itself and uses raw().
//
// Column-family handles are looked up by name at each use; a handle stays valid for the
// life of the Store (families are only ever added, never dropped). Every RocksDB failure
// comes back as RocksDB's status text.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/bytes.hpp"
#include "util/result.hpp"

namespace rocksdb {
class DB;
class ColumnFamilyHandle;
class Iterator;
class WriteBatch;
}  // namespace rocksdb

namespace velta::storage {

// A borrowed run of bytes: text and byte buffers alike.
struct BytesRef {
  const char* data = nullptr;
  std::size_t size = 0;

  BytesRef() = default;
  BytesRef(std::string_view s) : data(s.data()), size(s.size()) {}
  BytesRef(const std::string& s) : data(s.data()), size(s.size()) {}
  BytesRef(const char* s) : BytesRef(std::string_view(s)) {}
  BytesRef(ByteView b) : data(reinterpret_cast<const char*>(b.data())), size(b.size()) {}
  BytesRef(const Bytes& b) : BytesRef(ByteView(b)) {}
  template <std::size_t N>
  BytesRef(const std::array<std::uint8_t, N>& a) : BytesRef(ByteView(a)) {}

  std::string_view text() const { return {data, size}; }
  ByteView bytes() const { return {reinterpret_cast<const std::uint8_t*>(data), size}; }
};

// Write durability: RocksDB's defaults (WAL on, no sync); durable_write_options(); or a
// synced write.
enum class WriteMode { Default, Durable, Sync };

using ColumnFamily = rocksdb::ColumnFamilyHandle*;

// An atomic group of writes; applied by Store::write. Save points let one part be undone.
class WriteBatch {
 public:
  WriteBatch();
  ~WriteBatch();
  WriteBatch(WriteBatch&&) noexcept;
  WriteBatch& operator=(WriteBatch&&) noexcept;

  void put(ColumnFamily cf, BytesRef key, BytesRef value);
  void del(ColumnFamily cf, BytesRef key);
  // Number of puts and deletes.
  std::size_t count() const;
  bool empty() const { return count() == 0; }
  void clear();

  void set_save_point();
  // Undoes everything since the last save point and removes it.
  void rollback_to_save_point();
  // Removes the last save point, keeping the writes.
  void pop_save_point();

  rocksdb::WriteBatch& raw();

 private:
  std::unique_ptr<rocksdb::WriteBatch> batch_;
};

// A positioned iterator over one column family (default read options).
class Cursor {
 public:
  explicit Cursor(std::unique_ptr<rocksdb::Iterator> it);
  ~Cursor();
  Cursor(Cursor&&) noexcept;
  Cursor& operator=(Cursor&&) noexcept;

  void seek_to_first();
  void seek_to_last();
  void seek(BytesRef key);
  void seek_for_prev(BytesRef key);
  bool valid() const;
  void next();
  void prev();
  // Valid only while the cursor stays on the entry.
  ByteView key() const;
  ByteView value() const;
  std::string_view key_text() const;
  // The iterator's error, once iteration stopped on one.
  Status status() const;

 private:
  std::unique_ptr<rocksdb::Iterator> it_;
};

// Writes (put, delete, batch, flushes) that fail with an I/O error (a full disk) end the
// process through util::fatal_error with code 1 and a message naming the database; later
// writes from other threads meanwhile are refused without reaching RocksDB.
class Store {
 public:
  // Opens the database at `path` with the families in this order, creating the folder,
  // the database and the missing families (in one call) when needed; every options object
  // comes from new_db_options(). A folder holding database files (tables, MANIFEST, logs)
  // but no CURRENT is refused, never turned into a fresh database. Refuses a database
  // holding families not listed; never repairs. RocksDB's warnings and errors go to the
  // node's log (no LOG file).
  static Result<std::shared_ptr<Store>> open(const std::string& path, std::span<const std::string_view> families);
  // The families of the database at `path`; empty when there is no database to read there.
  static std::vector<std::string> existing_column_families(const std::string& path);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& path() const { return path_; }
  rocksdb::DB& raw() const { return *db_; }

  // The handle of a family; nullptr when the database has none of that name.
  ColumnFamily cf(std::string_view name) const;
  bool has_cf(std::string_view name) const { return cf(name) != nullptr; }
  // Names in the order they were opened or created.
  std::vector<std::string> column_family_names() const;
  // Creates a family with new_db_options(); its handle is then found by cf().
  Result<ColumnFamily> create_column_family(std::string_view name);

  Result<std::optional<Bytes>> get(ColumnFamily cf, BytesRef key) const;
  Status put(ColumnFamily cf, BytesRef key, BytesRef value, WriteMode mode = WriteMode::Default);
  Status del(ColumnFamily cf, BytesRef key, WriteMode mode = WriteMode::Default);
  // Applies the batch atomically; the batch is left as it was.
  Status write(WriteBatch& batch, WriteMode mode = WriteMode::Default);

  Cursor cursor(ColumnFamily cf) const;
  // Whether a family holds at least one entry; an iterator error is returned.
  Result<bool> has_entries(ColumnFamily cf) const;

  // Flushes the memtables of every family and waits for the flush.
  Status flush_all();
  // Writes (and with `sync` syncs) the write-ahead log.
  Status flush_wal(bool sync);

 private:
  struct Families;
  Store(std::string path, rocksdb::DB* db, std::unique_ptr<Families> families);

  Status retire_empty_logs();
  template <class Call>
  Status checked_write(std::string_view what, Call&& call);

  std::string path_;
  rocksdb::DB* db_;
  std::unique_ptr<Families> families_;
  std::atomic<bool> write_failed_{false};
};

}  // namespace velta::storage
