#pragma once
// Test helper: the operations of a write batch as (family name, key, value or none for a
// delete), in batch order.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>

#include "storage/store.hpp"

namespace velta::storage::testing {

using BatchOp = std::tuple<std::string, std::string, std::optional<std::string>>;

inline std::vector<BatchOp> batch_operations(const Store& store, WriteBatch& batch) {
  std::map<std::uint32_t, std::string> names;
  for (const auto& name : store.column_family_names()) {
    if (ColumnFamily cf = store.cf(name)) names[cf->GetID()] = name;
  }
  struct Collect : rocksdb::WriteBatch::Handler {
    std::map<std::uint32_t, std::string>* names;
    std::vector<BatchOp> ops;
    rocksdb::Status PutCF(std::uint32_t cf, const rocksdb::Slice& key, const rocksdb::Slice& value) override {
      ops.emplace_back((*names)[cf], key.ToString(), value.ToString());
      return rocksdb::Status::OK();
    }
    rocksdb::Status DeleteCF(std::uint32_t cf, const rocksdb::Slice& key) override {
      ops.emplace_back((*names)[cf], key.ToString(), std::nullopt);
      return rocksdb::Status::OK();
    }
  } collect;
  collect.names = &names;
  (void)batch.raw().Iterate(&collect);
  return collect.ops;
}

inline std::string bytes_text(ByteView b) { return std::string(b.begin(), b.end()); }

}  // namespace velta::storage::testing
