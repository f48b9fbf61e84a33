#pragma once
// A main database in a fresh temporary folder, and stored-block helpers, for the replay,
// walk and undo tests.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "blockchain/block_compact.hpp"
#include "storage/database.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "storage/store.hpp"
#include "testing/temp_dir.hpp"

namespace velta::blockchain::test {

// A main database (`database`, its store `store`) and further plain stores on demand.
struct StoreFixture {
  test_support::TempDir dir{"velta-replay"};
  std::shared_ptr<storage::Database> database =
      storage::Database::initialize((dir.path() / "main").string(), storage::DatabaseIdentity{"n", "p"}).value();
  std::shared_ptr<storage::Store> store = database->db_handle();

  std::shared_ptr<storage::Store> open(const std::string& name) {
    auto opened = storage::Store::open((dir.path() / name).string(), storage::MAIN_COLUMN_FAMILIES);
    if (!opened) throw std::runtime_error(opened.error());
    return *opened;
  }
};

inline storage::ColumnFamily cf(const storage::Store& db, std::string_view name) { return db.cf(name); }

// Stores `block` under `key` in `blocks` (the 8-byte form of its index by default).
inline void put_block(storage::Store& db, const Block& block, std::optional<std::string> key = std::nullopt) {
  auto bytes = encode_block_record(block);
  ASSERT_TRUE(bytes.has_value());
  auto k = storage::be8(block.index);
  storage::BytesRef ref = key ? storage::BytesRef(*key) : storage::BytesRef(k);
  ASSERT_TRUE(db.put(db.cf(storage::BLOCKS_CF), ref, *bytes));
}

}  // namespace velta::blockchain::test
