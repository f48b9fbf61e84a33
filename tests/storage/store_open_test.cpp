#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <rocksdb/db.h>
#include <rocksdb/table.h>

#include "storage/rocks_options.hpp"
#include "storage/schema.hpp"
#include "storage/store.hpp"
#include "test_support.hpp"
#include "util/log.hpp"

namespace velta::storage {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr std::array<std::string_view, 3> kFamilies{"default", "blocks", "meta_cf"};

std::set<std::string> files_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

std::size_t count_if_name(const fs::path& dir, bool (*pred)(const std::string&)) {
  std::size_t n = 0;
  for (const auto& name : files_in(dir)) n += pred(name);
  return n;
}

TEST(StoreOpen, FolderWithDatabaseFilesButNoCurrentIsRefusedAndLeftAlone) {
  for (const char* leftover : {"000012.sst", "MANIFEST-000005", "000004.log"}) {
    TempDir dir;
    const fs::path db = dir.path() / "db";
    fs::create_directories(db);
    std::ofstream(db / leftover) << "data";
    auto opened = Store::open(db.string(), kFamilies);
    ASSERT_FALSE(opened) << leftover;
    EXPECT_NE(opened.error().find(db.string()), std::string::npos) << opened.error();
    EXPECT_NE(opened.error().find("no CURRENT"), std::string::npos) << opened.error();
    EXPECT_NE(opened.error().find(leftover), std::string::npos) << opened.error();
    EXPECT_EQ(files_in(db), std::set<std::string>{leftover});
  }
}

TEST(StoreOpen, DatabaseThatLostItsCurrentFileIsNotReplaced) {
  TempDir dir;
  const fs::path db = dir.path() / "db";
  {
    auto store = Store::open(db.string(), kFamilies);
    ASSERT_TRUE(store) << store.error();
    ASSERT_TRUE((*store)->put((*store)->cf("blocks"), "k", "v"));
    ASSERT_TRUE((*store)->flush_all());
  }
  fs::remove(db / "CURRENT");
  const auto before = files_in(db);
  EXPECT_FALSE(Store::open(db.string(), kFamilies));
  EXPECT_EQ(files_in(db), before);
}

TEST(StoreOpen, EmptyOrAbsentFolderGetsAFreshDatabase) {
  TempDir dir;
  fs::create_directories(dir.path() / "empty");
  for (const char* name : {"empty", "absent/db"}) {
    auto store = Store::open(dir.sub(name), MAIN_COLUMN_FAMILIES);
    ASSERT_TRUE(store) << name << ": " << store.error();
    const auto names = (*store)->column_family_names();
    EXPECT_TRUE(std::equal(names.begin(), names.end(), MAIN_COLUMN_FAMILIES.begin(), MAIN_COLUMN_FAMILIES.end()));
  }
}

TEST(StoreOpen, RestartsKeepTheFolderBounded) {
  TempDir dir;
  const fs::path db = dir.path() / "db";
  for (int start = 0; start < 12; ++start) {
    auto store = Store::open(db.string(), MAIN_COLUMN_FAMILIES);
    ASSERT_TRUE(store) << store.error();
    if (start == 0) {
      ASSERT_TRUE((*store)->put((*store)->cf("blocks"), "k", "v"));
    }
    ASSERT_TRUE((*store)->flush_all());
  }
  EXPECT_LE(count_if_name(db, [](const std::string& n) { return n.ends_with(".log"); }), 2u);
  EXPECT_EQ(count_if_name(db, [](const std::string& n) { return n.starts_with("LOG"); }), 0u);
  EXPECT_LE(count_if_name(db, [](const std::string& n) { return n.starts_with("MANIFEST-"); }), 1u);
  auto store = Store::open(db.string(), MAIN_COLUMN_FAMILIES);
  ASSERT_TRUE(store);
  EXPECT_EQ(**(*store)->get((*store)->cf("blocks"), "k"), Bytes({'v'}));
  EXPECT_FALSE((*store)->has_entries((*store)->cf("default")).value());
}

// Writes spread over every family, half again the database's write-buffer budget in all and far
// below one family's own buffer: the memtables still stay within the budget, and both stores
// read through the one block cache.
TEST(StoreOpen, MemtablesOfAllFamiliesStayWithinTheWriteBufferBudget) {
  TempDir dir;
  auto store = Store::open(dir.sub("main"), MAIN_COLUMN_FAMILIES);
  ASSERT_TRUE(store) << store.error();
  auto other = Store::open(dir.sub("ledger"), kFamilies);
  ASSERT_TRUE(other) << other.error();
  rocksdb::DB& db = (*store)->raw();
  EXPECT_EQ(db.GetDBOptions().db_write_buffer_size, kDatabaseWriteBufferBytes);

  const auto block_cache = [](Store& s) {
    const auto* table = s.raw().GetOptions(s.cf("blocks")).table_factory->GetOptions<rocksdb::BlockBasedTableOptions>();
    return table ? table->block_cache.get() : nullptr;
  };
  ASSERT_NE(block_cache(**store), nullptr);
  EXPECT_EQ(block_cache(**store)->GetCapacity(), kBlockCacheBytes);
  EXPECT_EQ(block_cache(**store), block_cache(**other));

  const std::string value(64 << 10, 'v');
  const std::size_t puts = kDatabaseWriteBufferBytes * 3 / 2 / value.size();
  for (std::size_t i = 0; i < puts; ++i) {
    const std::string_view family = MAIN_COLUMN_FAMILIES[i % MAIN_COLUMN_FAMILIES.size()];
    ASSERT_TRUE((*store)->put((*store)->cf(family), "k" + std::to_string(i), value));
  }
  std::uint64_t active = 0;
  for (std::string_view family : MAIN_COLUMN_FAMILIES) {
    std::uint64_t bytes = 0;
    ASSERT_TRUE(db.GetIntProperty((*store)->cf(family), "rocksdb.cur-size-active-mem-table", &bytes));
    active += bytes;
  }
  // Crossing the budget switches one family's memtable at a time, while flushes run in the
  // background: under load the active memtables overshoot by a few writes. Without the shared
  // budget they would hold all 1.5 times of it.
  EXPECT_LE(active, kDatabaseWriteBufferBytes * 5 / 4);
}

// A small tmpfs mounted for the test; skipped where mounting is not allowed.
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_);
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=8m") == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  fs::path dir_;
  bool mounted_ = false;
  std::string error_;
};

std::string key_of(int i) { return "key-" + std::to_string(i); }

// Writes until the disk is full: the write that fails ends the process with code 1.
[[noreturn]] void fill_until_failure(const std::string& path) {
  util::log::reinit_logging_for_testing(util::log::OutputOptions{
      util::log::LogFilter::from_value("error"), false,
      [](const util::log::Record& r) { [[maybe_unused]] auto n = ::write(2, r.line.data(), r.line.size()); }});
  auto store = Store::open(path, kFamilies);
  if (!store) std::_Exit(3);
  const std::string value(4096, 'v');
  for (int i = 0;; ++i) {
    if (!(*store)->put((*store)->cf("blocks"), key_of(i), value)) std::_Exit(4);
  }
}

TEST(StoreFullDisk, FailedWriteEndsTheProcessWithCodeOneAndKeepsTheData) {
  TempDir dir;
  const fs::path mount_point = dir.path() / "disk";
  SmallDisk disk(mount_point);
  if (!disk.mounted())
    GTEST_SKIP() << "cannot mount a small tmpfs here (needs root or CAP_SYS_ADMIN): " << disk.error();
  // A filler leaves the database about 3 MiB; removing it afterwards gives space back.
  std::ofstream(mount_point / "filler") << std::string(5 << 20, 'f');
  const std::string path = (mount_point / "db").string();
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(fill_until_failure(path), ::testing::ExitedWithCode(1),
              "\\[FATAL\\] context=database_write_failed code=1 .*failed on put: IO error: No space left");

  fs::remove(mount_point / "filler");
  auto store = Store::open(path, kFamilies);
  ASSERT_TRUE(store) << store.error();
  int kept = 0;
  while ((*store)->get((*store)->cf("blocks"), key_of(kept)).value()) ++kept;
  EXPECT_GT(kept, 100);
  EXPECT_FALSE((*store)->get((*store)->cf("blocks"), key_of(kept + 1)).value());
}

}  // namespace
}  // namespace velta::storage
