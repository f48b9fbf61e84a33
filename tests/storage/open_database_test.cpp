#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "storage/keys.hpp"
#include "storage/open_database.hpp"
#include "storage/schema.hpp"
#include "test_support.hpp"

namespace velta::storage {
namespace {

using testing::encode;
using testing::make_block;
using testing::TempDir;

TEST(StorageLayout, DerivedFromThePathSettingsOrDatabasePath) {
  StoragePaths none;
  auto l = storage_layout(none, std::string("/srv/node/db"));
  EXPECT_EQ(l.database_path, "/srv/node/db");
  EXPECT_EQ(l.ledger_dir, "/srv/node/ledger_db");
  EXPECT_EQ(l.checkpoint_dir, "/srv/node/checkpoints");

  l = storage_layout(none, std::string("db"));
  EXPECT_EQ(l.data_dir, "./data");
  EXPECT_EQ(l.ledger_dir, "./data/ledger_db");

  l = storage_layout(none, std::nullopt);
  EXPECT_EQ(l.database_path, "./data/validator_default/database");
  EXPECT_EQ(l.snapshot_dir, "./data/validator_default/snapshots");

  StoragePaths keyed;
  keyed.backup_path = "/b";
  keyed.node_id = "n1";
  EXPECT_EQ(storage_layout(keyed, std::string("/srv/db")).backup_dir, "/b");
  EXPECT_EQ(resolve_data_dir(keyed), "./data/validator_n1");
  EXPECT_EQ(resolve_db_path(keyed), "./data/validator_n1/database");
  EXPECT_EQ(resolve_backup_dir(keyed), "/b");
  EXPECT_EQ(resolve_checkpoint_dir(keyed), "./data/validator_n1/checkpoints");
}

TEST(OpenDatabase, RegularFileInTheLayoutStopsTheOpening) {
  TempDir dir;
  StoragePaths config;
  config.snapshot_path = dir.sub("snapshots");
  { std::ofstream(dir.sub("snapshots")) << "x"; }
  auto opened = open_database(dir.sub("data/db"), config, {"n", "p"});
  EXPECT_FALSE(opened);
  EXPECT_TRUE(std::filesystem::is_directory(dir.sub("data/ledger_db")));
  EXPECT_FALSE(std::filesystem::exists(dir.sub("data/backup")));  // later directories untouched
}

// GLOBAL_DATABASE and DB_WRITER are process-wide: the full opening runs in a child.
[[noreturn]] void open_and_exit(const std::string& root) {
  const std::string path = root + "/data/db";
  {
    auto db = Database::initialize(path, {"n", "p"});
    if (!db || !(*db)->db().put((*db)->db().cf(BLOCKS_CF), LATEST_BLOCK_KEY, encode(make_block(3, "b", 345'600)))) {
      std::_Exit(2);
    }
  }
  std::vector<std::uint64_t> warmed;
  int cleared = 0;
  OpenDatabaseHooks hooks;
  hooks.clear_account_caches = [&] { ++cleared; };
  hooks.warm_leader_schedule = [&](std::uint64_t epoch) { warmed.push_back(epoch); };
  const Store* contract_store_over = nullptr;
  hooks.open_contract_store = [&](std::shared_ptr<Store> store) {
    contract_store_over = store.get();
    return std::shared_ptr<contract::ContractStore>();
  };
  auto opened = open_database(path, StoragePaths{}, {"n", "p"}, hooks);
  if (!opened) std::_Exit(3);

  auto [ack, reply] = make_write_ack();
  const bool flushed = DB_WRITER.get() && DB_WRITER.get()->send(Flush{std::move(ack)}) && reply.wait().ok();
  const bool published = global_database() == opened->db;
  const bool dirs = std::filesystem::is_directory(root + "/data/checkpoints") &&
                    std::filesystem::is_directory(root + "/data/backup");
  const bool hooks_ok = cleared == 1 && warmed == std::vector<std::uint64_t>{2, 3} &&
                        contract_store_over == &opened->db->db();
  std::_Exit(flushed && published && dirs && hooks_ok ? 0 : 1);
}

TEST(OpenDatabaseDeathTest, PublishesTheDatabaseAndTheWriter) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::DeathTestDir dir("open");
  EXPECT_EXIT(open_and_exit(dir.path().string()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velta::storage
