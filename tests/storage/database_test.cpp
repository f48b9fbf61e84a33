#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <rocksdb/db.h>
#include <rocksdb/options.h>

#include "storage/database.hpp"
#include "storage/storage_paths.hpp"
#include "storage/rocks_options.hpp"
#include "storage/schema.hpp"
#include "test_support.hpp"
#include "testing/scoped_env.hpp"

namespace velta::storage {
namespace {

using testing::open_main;
using testing::TempDir;

// Creates a RocksDB database holding exactly `families`, each with one entry "k" -> "v".
void make_raw_db(const std::string& path, const std::vector<std::string>& families) {
  rocksdb::Options options;
  options.create_if_missing = true;
  options.create_missing_column_families = true;
  std::vector<rocksdb::ColumnFamilyDescriptor> descriptors;
  for (const auto& f : families) descriptors.emplace_back(f, rocksdb::ColumnFamilyOptions());
  std::vector<rocksdb::ColumnFamilyHandle*> handles;
  rocksdb::DB* db = nullptr;
  ASSERT_TRUE(rocksdb::DB::Open(options, path, descriptors, &handles, &db).ok());
  for (auto* h : handles) {
    ASSERT_TRUE(db->Put(rocksdb::WriteOptions(), h, "k", "v").ok());
    ASSERT_TRUE(db->DestroyColumnFamilyHandle(h).ok());
  }
  ASSERT_TRUE(db->Close().ok());
  delete db;
}

std::vector<std::string> on_disk_families(const std::string& path) {
  std::vector<std::string> names;
  EXPECT_TRUE(rocksdb::DB::ListColumnFamilies(rocksdb::DBOptions(), path, &names).ok());
  return names;
}

TEST(MainDatabase, FreshDirectoryHasAllFamiliesInOrder) {
  TempDir dir;
  std::uint64_t opened_slot = 99;
  std::string opened_dir;
  auto opener = [&](std::uint64_t slot, const std::string& directory) -> Result<SlotAccountFileHandle> {
    opened_slot = slot;
    opened_dir = directory;
    return SlotAccountFileHandle(std::make_shared<int>(1));
  };
  auto db = std::move(*Database::initialize(dir.sub("nested/main"), DatabaseIdentity{"node-test", "pubkey-test"}, opener));
  const auto names = db->db().column_family_names();
  ASSERT_EQ(names.size(), 48u);
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i], MAIN_COLUMN_FAMILIES[i]) << i;
  EXPECT_EQ(db->path(), dir.sub("nested/main"));
  EXPECT_EQ(db->node_id(), "node-test");
  EXPECT_EQ(db->lru_cache->value.capacity(), Database::kLruCapacity);
  // No genesis marker here: the account directory of slot 0 beside the database.
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "nested/accounts/slot_0"));
  ASSERT_TRUE(db->slot_storage());
  EXPECT_EQ(opened_slot, 0u);
  EXPECT_EQ(opened_dir, (dir.path() / "nested/accounts/slot_0").string());
  db.reset();
  EXPECT_EQ(on_disk_families(dir.sub("nested/main")).size(), 48u);
}

TEST(MainDatabase, MissingFamiliesAreAddedAndDataKept) {
  TempDir dir;
  const std::string path = dir.sub("main");
  std::vector<std::string> older(MAIN_COLUMN_FAMILIES.begin(), MAIN_COLUMN_FAMILIES.end());
  older.erase(std::remove_if(older.begin(), older.end(),
                             [](const std::string& n) { return n == "state_deltas" || n == "evm_logs"; }),
              older.end());
  make_raw_db(path, older);

  auto db = open_main(dir);
  for (std::string_view name : MAIN_COLUMN_FAMILIES) {
    ColumnFamily cf = db->db().cf(name);
    ASSERT_NE(cf, nullptr) << name;
    auto v = db->db().get(cf, "k");
    ASSERT_TRUE(v) << name;
    if (name == STATE_DELTAS_CF || name == EVM_LOGS_CF) {
      EXPECT_FALSE(v->has_value()) << name;
    } else {
      ASSERT_TRUE(v->has_value()) << name;
      EXPECT_EQ(**v, Bytes({'v'}));
    }
  }
}

TEST(MainDatabase, UnknownFamilyFailsWithoutRepair) {
  TempDir dir;
  const std::string path = dir.sub("main");
  make_raw_db(path, {"default", "blocks", "foreign_family"});
  auto db = Database::initialize(path, {"n", "p"});
  ASSERT_FALSE(db);
  EXPECT_NE(db.error().find("foreign_family"), std::string::npos) << db.error();
  // Left as it was: the foreign family is still there and nothing was added.
  EXPECT_EQ(on_disk_families(path), (std::vector<std::string>{"default", "blocks", "foreign_family"}));
}

TEST(MainDatabase, DatabaseLockedByAnotherProcessFails) {
  TempDir dir;
  open_main(dir).reset();
  const std::string lock_file = dir.sub("main/LOCK");

  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls here: hold the lock file the way a running node does.
    const int fd = ::open(lock_file.c_str(), O_RDWR);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    const bool locked = fd >= 0 && ::fcntl(fd, F_SETLK, &fl) == 0;
    char c = locked ? 1 : 0;
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 1);

  auto db = Database::initialize(dir.sub("main"), {"n", "p"});
  ASSERT_FALSE(db);
  EXPECT_NE(db.error().find("lock"), std::string::npos) << db.error();

  (void)!::write(release[1], &c, 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
  // Still intact once the other holder is gone.
  EXPECT_TRUE(Database::initialize(dir.sub("main"), {"n", "p"}));
}

TEST(MainDatabase, AccountDirectoryFailureIsReturned) {
  TempDir dir;
  { std::ofstream(dir.sub("file")) << "x"; }
  auto db = Database::initialize(dir.sub("file/db"), {"n", "p"});
  EXPECT_FALSE(db);
}

TEST(MainDatabase, LowResourceProfileSetsOneBackgroundJob) {
  struct Row {
    const char* low_db;
    const char* node_type;
    int jobs;
  };
  const int default_jobs = rocksdb::Options().max_background_jobs;
  const Row rows[] = {{" Yes ", nullptr, 1}, {"2", nullptr, default_jobs}, {nullptr, "RPC", 1},
                      {nullptr, "validator", default_jobs}};
  for (const auto& r : rows) {
    velta::test_support::ScopedEnv env;
    env.set("VELTA_LOW_RESOURCE", std::nullopt)
        .set("VELTA_LOW_RESOURCE_DB", r.low_db ? std::optional<std::string>(r.low_db) : std::nullopt)
        .set("NODE_TYPE", r.node_type ? std::optional<std::string>(r.node_type) : std::nullopt);
    const rocksdb::Options o = new_db_options();
    EXPECT_EQ(o.max_background_jobs, r.jobs) << (r.low_db ? r.low_db : "-") << "/" << (r.node_type ? r.node_type : "-");
    EXPECT_FALSE(o.allow_mmap_reads);
    EXPECT_FALSE(o.allow_concurrent_memtable_write);
    EXPECT_FALSE(o.enable_write_thread_adaptive_yield);
    EXPECT_EQ(o.arena_block_size, 1u << 20);
  }
}

TEST(MainDatabase, PutInColumnFamilyNamesTheFamily) {
  TempDir dir;
  auto db = open_main(dir);
  EXPECT_TRUE(put_in_column_family(*db, "accounts", "a", "b"));
  auto missing = put_in_column_family(*db, "nope", "a", "b");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "❌ Column family 'nope' not found");
}

TEST(MainDatabase, GenesisMarkerFollowsTheInstalledPaths) {
  EXPECT_EQ(genesis_marker_path(), "./data/validator_default/genesis_marker");
  StoragePaths paths;
  paths.node_id = "alpha";
  install_storage_paths(paths);
  EXPECT_EQ(genesis_marker_path(), "./data/validator_alpha/genesis_marker");
  paths.data_dir = "/srv/node";
  install_storage_paths(paths);
  EXPECT_EQ(genesis_marker_path(), "/srv/node/genesis_marker");
  install_storage_paths({});
  EXPECT_EQ(genesis_marker_path(), "./data/validator_default/genesis_marker");
}

}  // namespace
}  // namespace velta::storage
