#pragma once
// A main database in a temporary directory under a test genesis whose files are in place.
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "genesis/genesis.hpp"
#include "storage/database.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "storage/store.hpp"
#include "support.hpp"
#include "testing/scoped_env.hpp"

namespace velta::genesis::test {

using Rows = std::map<std::pair<std::string, std::string>, std::string>;  // (family, key) -> value

// Every entry of every main family.
inline Rows dump_rows(const storage::Database& db) {
  Rows rows;
  for (std::string_view name : storage::MAIN_COLUMN_FAMILIES) {
    auto cursor = db.db().cursor(db.db().cf(name));
    for (cursor.seek_to_first(); cursor.valid(); cursor.next()) {
      rows[{std::string(name), std::string(cursor.key_text())}] = std::string(storage::as_text(cursor.value()));
    }
  }
  return rows;
}

class GenesisDbFixture {
 public:
  explicit GenesisDbFixture(const TestGenesisDocs& docs = {})
      : genesis_(docs.config(), docs.accounts()),
        env_({{kGenesisPathVar, (dir_ / "genesis.json").string()},
              {kGenesisAccountsPathVar, (dir_ / "genesis_accounts.json").string()},
              {"VELTA_REPAIR_MISSING_GENESIS", std::nullopt}}) {
    if (!genesis_.ok()) throw std::runtime_error(genesis_.status().error());
    write_file(dir_ / "genesis.json", docs.config());
    write_file(dir_ / "genesis_accounts.json", docs.accounts());
    open();
  }

  void open() {
    db_.reset();
    auto db = storage::Database::initialize((dir_ / "db/main").string(), storage::DatabaseIdentity{"n", "p"});
    if (!db) throw std::runtime_error(db.error());
    db_ = std::move(*db);
  }

  storage::Database& db() { return *db_; }
  storage::Store& store() { return db_->db(); }
  storage::ColumnFamily cf(std::string_view name) { return store().cf(name); }
  const TempDir& dir() const { return dir_; }
  test_support::ScopedEnv& env() { return env_; }

 private:
  TempDir dir_;
  ScopedTestGenesis genesis_;
  test_support::ScopedEnv env_;
  std::shared_ptr<storage::Database> db_;
};

}  // namespace velta::genesis::test
