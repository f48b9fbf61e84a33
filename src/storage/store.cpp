#include "storage/store.hpp"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>

#include "storage/durable_write.hpp"
#include "storage/rocks_options.hpp"

namespace velta::storage {
namespace {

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
  rocksdb::Options db_options = new_db_options();
  db_options.create_if_missing = true;
  db_options.create_missing_column_families = true;

  std::vector<rocksdb::ColumnFamilyDescriptor> descriptors;
  descriptors.reserve(families.size());
  for (std::string_view name : families) {
    descriptors.emplace_back(std::string(name), rocksdb::ColumnFamilyOptions(new_db_options()));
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
  return std::shared_ptr<Store>(new Store(path, raw, std::move(fams)));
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
  return from(db_->Put(write_options(mode), cf, slice(key), slice(value)));
}

Status Store::del(ColumnFamily cf, BytesRef key, WriteMode mode) {
  return from(db_->Delete(write_options(mode), cf, slice(key)));
}

Status Store::write(WriteBatch& batch, WriteMode mode) { return from(db_->Write(write_options(mode), &batch.raw())); }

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
  return from(db_->Flush(options, handles));
}

Status Store::flush_wal(bool sync) { return from(db_->FlushWAL(sync)); }

}  // namespace velta::storage
