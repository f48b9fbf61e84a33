#include "storage/store.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <rocksdb/db.h>
#include <rocksdb/env.h>
#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>

#include "storage/durable_write.hpp"
#include "storage/rocks_options.hpp"
#include "util/fatal.hpp"
#include "util/log.hpp"

namespace velta::storage {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kStoreLogTarget = "velta_storage::rocksdb";

// What a database folder holds before it is opened.
struct StoreFolder {
  bool has_current = false;
  std::vector<std::string> database_files;  // the first few files only a database writes
  std::size_t table_files = 0;
};

Result<StoreFolder> inspect_store_folder(const std::string& path) {
  StoreFolder folder;
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec == std::errc::no_such_file_or_directory) return folder;
  if (ec) return Err(fmt::format("Cannot read database folder {}: {}", path, ec.message()));
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    const bool table = name.ends_with(".sst");
    if (name == "CURRENT") folder.has_current = true;
    if (table) ++folder.table_files;
    if ((table || name.starts_with("MANIFEST-") || name.ends_with(".log")) && folder.database_files.size() < 3) {
      folder.database_files.push_back(name);
    }
  }
  return folder;
}

// RocksDB's own messages go to the node's log (warnings and errors only) instead of a LOG
// file in the database folder: the folder does not grow with every start, and a full disk
// cannot fail the info log (whose next line after a failed write aborts inside RocksDB).
class StoreInfoLogger final : public rocksdb::Logger {
 public:
  StoreInfoLogger() : rocksdb::Logger(rocksdb::InfoLogLevel::WARN_LEVEL) {}
  using rocksdb::Logger::Logv;
  void Logv(const char*, va_list) override {}  // level-less lines are informational
  void Logv(const rocksdb::InfoLogLevel level, const char* format, va_list ap) override {
    if (level < GetInfoLogLevel() || level == rocksdb::InfoLogLevel::HEADER_LEVEL) return;
    char line[1024];
    const int n = std::vsnprintf(line, sizeof(line), format, ap);
    if (n < 0) return;
    const std::string_view text(line, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof(line) - 1));
    if (level == rocksdb::InfoLogLevel::WARN_LEVEL) {
      VLOG_WARN(kStoreLogTarget, "{}", text);
    } else {
      VLOG_ERROR(kStoreLogTarget, "{}", text);
    }
  }
};

// Database-wide options of every store: the shared profile, creation of an empty folder and
// of missing families, RocksDB's messages in the node's log, and table-loading threads in
// proportion to the table files (RocksDB starts them for every family at each open).
rocksdb::Options store_db_options(std::size_t table_files) {
  static const auto info_log = std::make_shared<StoreInfoLogger>();
  rocksdb::Options options = new_db_options();
  options.create_if_missing = true;
  options.create_missing_column_families = true;
  options.info_log = info_log;
  constexpr std::size_t kTablesPerOpeningThread = 32;
  options.max_file_opening_threads = static_cast<int>(
      std::clamp<std::size_t>(table_files / kTablesPerOpeningThread, 1, options.max_file_opening_threads));
  return options;
}

rocksdb::Slice slice(BytesRef r) { return rocksdb::Slice(r.data, r.size); }

ByteView view(const rocksdb::Slice& s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

rocksdb::WriteOptions write_options(WriteMode mode) {
  switch (mode) {
    case WriteMode::Durable:
      return durable_write_options();
    case WriteMode::Sync: {
      rocksdb::WriteOptions o;
      o.sync = true;
      return o;
    }
    case WriteMode::Default:
      break;
  }
  return rocksdb::WriteOptions();
}

Status from(const rocksdb::Status& s) {
  if (s.ok()) return {};
  return Err(s.ToString());
}

}  // namespace

// ---- WriteBatch --------------------------------------------------------------------------

WriteBatch::WriteBatch() : batch_(std::make_unique<rocksdb::WriteBatch>()) {}
WriteBatch::~WriteBatch() = default;
WriteBatch::WriteBatch(WriteBatch&&) noexcept = default;
WriteBatch& WriteBatch::operator=(WriteBatch&&) noexcept = default;

void WriteBatch::put(ColumnFamily cf, BytesRef key, BytesRef value) { batch_->Put(cf, slice(key), slice(value)); }
void WriteBatch::del(ColumnFamily cf, BytesRef key) { batch_->Delete(cf, slice(key)); }
std::size_t WriteBatch::count() const { return static_cast<std::size_t>(batch_->Count()); }
void WriteBatch::clear() { batch_->Clear(); }
void WriteBatch::set_save_point() { batch_->SetSavePoint(); }
void WriteBatch::rollback_to_save_point() { batch_->RollbackToSavePoint().PermitUncheckedError(); }
void WriteBatch::pop_save_point() { batch_->PopSavePoint().PermitUncheckedError(); }
rocksdb::WriteBatch& WriteBatch::raw() { return *batch_; }

// ---- Cursor ------------------------------------------------------------------------------

Cursor::Cursor(std::unique_ptr<rocksdb::Iterator> it) : it_(std::move(it)) {}
Cursor::~Cursor() = default;
Cursor::Cursor(Cursor&&) noexcept = default;
Cursor& Cursor::operator=(Cursor&&) noexcept = default;

void Cursor::seek_to_first() { it_->SeekToFirst(); }
void Cursor::seek_to_last() { it_->SeekToLast(); }
void Cursor::seek(BytesRef key) { it_->Seek(slice(key)); }
void Cursor::seek_for_prev(BytesRef key) { it_->SeekForPrev(slice(key)); }
bool Cursor::valid() const { return it_->Valid(); }
void Cursor::next() { it_->Next(); }
void Cursor::prev() { it_->Prev(); }
ByteView Cursor::key() const { return view(it_->key()); }
ByteView Cursor::value() const { return view(it_->value()); }
std::string_view Cursor::key_text() const { return it_->key().ToStringView(); }
Status Cursor::status() const { return from(it_->status()); }

// ---- Store -------------------------------------------------------------------------------

struct Store::Families {
  mutable std::shared_mutex mutex;
  std::unordered_map<std::string, rocksdb::ColumnFamilyHandle*> by_name;
  std::vector<rocksdb::ColumnFamilyHandle*> ordered;
};

Result<std::shared_ptr<Store>> Store::open(const std::string& path, std::span<const std::string_view> families) {
  auto folder = inspect_store_folder(path);
  if (!folder) return Err(std::move(folder).error());
  if (!folder->has_current && !folder->database_files.empty()) {
    return Err(fmt::format("Database folder {} holds database files ({}) but no CURRENT file; refusing to create a "
                           "new database over them. Restore CURRENT or the whole folder from a backup.",
                           path, fmt::join(folder->database_files, ", ")));
  }
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return Err(fmt::format("Failed to create database folder {}: {}", path, ec.message()));

  const rocksdb::Options db_options = store_db_options(folder->table_files);
  // Families on disk; a fresh database has only `default`.
  std::vector<std::string> on_disk{rocksdb::kDefaultColumnFamilyName};
  if (folder->has_current) {
    on_disk.clear();
    rocksdb::Status listed = rocksdb::DB::ListColumnFamilies(db_options, path, &on_disk);
    if (!listed.ok()) return Err(listed.ToString());
  }
  const auto exists = [&](std::string_view name) {
    return std::find(on_disk.begin(), on_disk.end(), name) != on_disk.end();
  };

  // Open with the listed families that exist (RocksDB refuses a database holding others),
  // then create the missing ones in one call, so the options file is written once.
  std::vector<rocksdb::ColumnFamilyDescriptor> descriptors;
  std::vector<std::string> missing;
  for (std::string_view name : families) {
    if (exists(name)) {
      descriptors.emplace_back(std::string(name), rocksdb::ColumnFamilyOptions(new_db_options()));
    } else {
      missing.emplace_back(name);
    }
  }
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::DB* raw = nullptr;
  rocksdb::Status st = rocksdb::DB::Open(db_options, path, descriptors, &handles, &raw);
  if (!st.ok()) return Err(st.ToString());

  auto fams = std::make_unique<Families>();
  for (auto* h : handles) {
    fams->by_name.emplace(h->GetName(), h);
    fams->ordered.push_back(h);
  }
  std::shared_ptr<Store> store(new Store(path, raw, std::move(fams)));
  if (!missing.empty()) {
    std::vector<rocksdb::ColumnFamilyHandle*> created;
    st = raw->CreateColumnFamilies(rocksdb::ColumnFamilyOptions(new_db_options()), missing, &created);
    for (auto* h : created) {
      store->families_->by_name.emplace(h->GetName(), h);
      store->families_->ordered.push_back(h);
    }
    if (!st.ok()) {
      return Err(fmt::format("Failed to create column family {}: {}",
                             missing[std::min(created.size(), missing.size() - 1)], st.ToString()));
    }
  }
  if (auto retired = store->retire_empty_logs(); !retired) return Err(std::move(retired).error());
  return store;
}

// RocksDB keeps the write-ahead log of a run that wrote nothing until some family's flush
// moves the log numbers on, so idle restarts would leave one more log each. When older logs
// are left after opening, a flush of one delete of an absent key (invisible to readers)
// makes them obsolete and RocksDB removes them.
Status Store::retire_empty_logs() {
  std::size_t logs = 0;
  std::error_code ec;
  for (fs::directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec)) {
    logs += it->path().extension() == ".log";
  }
  if (logs < 2) return {};
  rocksdb::ColumnFamilyHandle* fence = db_->DefaultColumnFamily();
  auto st = checked_write("delete", [&] { return db_->Delete(rocksdb::WriteOptions(), fence, "velta-log-fence"); });
  if (!st) return st;
  return checked_write("flush", [&] { return db_->Flush(rocksdb::FlushOptions(), fence); });
}

std::vector<std::string> Store::existing_column_families(const std::string& path) {
  std::vector<std::string> names;
  if (!rocksdb::DB::ListColumnFamilies(rocksdb::DBOptions(), path, &names).ok()) names.clear();
  return names;
}

Store::Store(std::string path, rocksdb::DB* db, std::unique_ptr<Families> families)
    : path_(std::move(path)), db_(db), families_(std::move(families)) {}

Store::~Store() {
  for (auto* h : families_->ordered) db_->DestroyColumnFamilyHandle(h).PermitUncheckedError();
  db_->Close().PermitUncheckedError();
  delete db_;
}

ColumnFamily Store::cf(std::string_view name) const {
  std::shared_lock lock(families_->mutex);
  auto it = families_->by_name.find(std::string(name));
  return it == families_->by_name.end() ? nullptr : it->second;
}

std::vector<std::string> Store::column_family_names() const {
  std::shared_lock lock(families_->mutex);
  std::vector<std::string> names;
  names.reserve(families_->ordered.size());
  for (auto* h : families_->ordered) names.push_back(h->GetName());
  return names;
}

Result<ColumnFamily> Store::create_column_family(std::string_view name) {
  std::unique_lock lock(families_->mutex);
  if (auto it = families_->by_name.find(std::string(name)); it != families_->by_name.end()) return it->second;
  rocksdb::ColumnFamilyHandle* handle = nullptr;
  rocksdb::Status st =
      db_->CreateColumnFamily(rocksdb::ColumnFamilyOptions(new_db_options()), std::string(name), &handle);
  if (!st.ok()) return Err(st.ToString());
  families_->by_name.emplace(std::string(name), handle);
  families_->ordered.push_back(handle);
  return handle;
}

Result<std::optional<Bytes>> Store::get(ColumnFamily cf, BytesRef key) const {
  rocksdb::PinnableSlice value;
  rocksdb::Status st = db_->Get(rocksdb::ReadOptions(), cf, slice(key), &value);
  if (st.IsNotFound()) return std::optional<Bytes>();
  if (!st.ok()) return Err(st.ToString());
  return std::optional<Bytes>(Bytes(value.data(), value.data() + value.size()));
}

Status Store::put(ColumnFamily cf, BytesRef key, BytesRef value, WriteMode mode) {
  return checked_write("put", [&] { return db_->Put(write_options(mode), cf, slice(key), slice(value)); });
}

Status Store::del(ColumnFamily cf, BytesRef key, WriteMode mode) {
  return checked_write("delete", [&] { return db_->Delete(write_options(mode), cf, slice(key)); });
}

Status Store::write(WriteBatch& batch, WriteMode mode) {
  return checked_write("write", [&] { return db_->Write(write_options(mode), &batch.raw()); });
}

Cursor Store::cursor(ColumnFamily cf) const {
  return Cursor(std::unique_ptr<rocksdb::Iterator>(db_->NewIterator(rocksdb::ReadOptions(), cf)));
}

Result<bool> Store::has_entries(ColumnFamily cf) const {
  Cursor c = cursor(cf);
  c.seek_to_first();
  if (c.valid()) return true;
  if (auto st = c.status(); !st) return Err(std::move(st).error());
  return false;
}

Status Store::flush_all() {
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  {
    std::shared_lock lock(families_->mutex);
    handles = families_->ordered;
  }
  rocksdb::FlushOptions options;
  options.wait = true;
  return checked_write("flush", [&] { return db_->Flush(options, handles); });
}

Status Store::flush_wal(bool sync) {
  return checked_write("write-ahead log flush", [&] { return db_->FlushWAL(sync); });
}

template <class Call>
Status Store::checked_write(std::string_view what, Call&& call) {
  if (write_failed_.load(std::memory_order_acquire)) {
    return Err(fmt::format("database {} is stopped after a failed write", path_));
  }
  const rocksdb::Status st = call();
  if (st.ok()) return {};
  if (!st.IsIOError()) return Err(st.ToString());
  // RocksDB stops taking writes after an I/O error, and a log flush after one aborts inside
  // the library: refuse every later write here and end the process while the stored data
  // is intact.
  write_failed_.store(true, std::memory_order_release);
  const std::string detail = fmt::format("Database {} failed on {}: {}. Stored data is intact; free space or fix "
                                         "the disk, then start the node again.",
                                         path_, what, st.ToString());
  VLOG_ERROR(kStoreLogTarget, "{}", detail);
  util::fatal_error("database_write_failed", detail, 1);
}

}  // namespace velta::storage
