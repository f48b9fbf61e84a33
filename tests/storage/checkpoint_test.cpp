#include "storage/checkpoint.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "storage/keys.hpp"
#include "storage/periodic_backup.hpp"
#include "storage/schema.hpp"
#include "test_support.hpp"
#include "testing/captured_log.hpp"
#include "util/clock.hpp"

namespace velta::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 2026-01-01 09:30:00 UTC.
constexpr std::int64_t kStampMillis = 1'767'259'800'000;

class CheckpointDirs : public ::testing::Test {
 protected:
  CheckpointDirs() : clock_(util::WallClock::time_point(std::chrono::milliseconds(kStampMillis))), guard_(clock_) {}
  void TearDown() override { testing::close_main(db_); }
  Store& store() { return db_->db(); }
  std::string base() const { return dir_.sub("checkpoints"); }

  util::FakeWallClock clock_;
  util::ScopedWallClock guard_;
  testing::TempDir dir_;
  std::shared_ptr<Database> db_ = testing::open_main(dir_);
};

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(CheckpointDirs, AtomicCheckpointOpensWithEveryFamilyAndItsData) {
  ASSERT_TRUE(store().put(store().cf(EVM_CODE_CF), "code-key", "code"));
  auto made = create_checkpoint_atomic(store(), base(), "checkpoint");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, base() + "/checkpoint_20260101093000");
  EXPECT_EQ(names_in(base()), (std::vector<std::string>{"checkpoint_20260101093000"}));

  auto copy = Store::open(*made, MAIN_COLUMN_FAMILIES);
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ((*copy)->column_family_names().size(), MAIN_COLUMN_FAMILIES.size());
  auto value = (*copy)->get((*copy)->cf(EVM_CODE_CF), "code-key");
  ASSERT_TRUE(value && value->has_value());
  EXPECT_EQ(as_text(**value), "code");
}

TEST_F(CheckpointDirs, SameNameTwiceInOneSecond) {
  auto first = create_checkpoint(store(), base(), "backup_snapshot");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(store().put(store().cf(EVM_CODE_CF), "later", "x"));
  auto second = create_checkpoint(store(), base(), "backup_snapshot");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*first, *second);
  {
    auto copy = Store::open(*second, MAIN_COLUMN_FAMILIES);
    ASSERT_TRUE(copy) << copy.error();
    EXPECT_TRUE((*copy)->get((*copy)->cf(EVM_CODE_CF), "later").value().has_value());
  }

  auto atomic = create_checkpoint_atomic(store(), base(), "checkpoint");
  ASSERT_TRUE(atomic) << atomic.error();
  auto again = create_checkpoint_atomic(store(), base(), "checkpoint");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().starts_with("Failed to rename temp checkpoint dir: ")) << again.error();
  EXPECT_EQ(names_in(base()), (std::vector<std::string>{"backup_snapshot_20260101093000", "checkpoint_20260101093000"}));
  EXPECT_TRUE(fs::exists(*atomic + "/CURRENT"));
}

TEST_F(CheckpointDirs, StaleTemporaryDirectoryIsReplaced) {
  const std::string stale = base() + "/checkpoint_20260101093000_tmp";
  fs::create_directories(stale + "/junk");
  std::ofstream(stale + "/junk/file") << "old";
  auto made = create_checkpoint_atomic(store(), base(), "checkpoint");
  ASSERT_TRUE(made) << made.error();
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(*made + "/junk"));
}

TEST_F(CheckpointDirs, BackupCycleWithoutCurrentOnlyWarns) {
  const std::string empty_db_dir = dir_.sub("not-a-db");
  fs::create_directories(empty_db_dir);
  test_support::CapturedLog log;
  EXPECT_FALSE(run_backup_cycle(store(), empty_db_dir, base()));
  EXPECT_EQ(log.count("Skipping backup: DB not yet initialised at " + empty_db_dir), 1u);
  EXPECT_FALSE(log.contains("Backup created"));
  EXPECT_TRUE(names_in(base()).empty());

  auto made = run_backup_cycle(store(), db_->path(), base());
  ASSERT_TRUE(made);
  EXPECT_EQ(log.count("✅ [Backup Task] Backup created at " + *made + " in "), 1u);
}

TEST_F(CheckpointDirs, BackupToADirectoryBelowAFileFails) {
  std::ofstream(dir_.sub("plain")) << "x";
  test_support::CapturedLog log;
  EXPECT_FALSE(run_backup_cycle(store(), db_->path(), dir_.sub("plain") + "/backups"));
  EXPECT_TRUE(log.has("[Backup Task] FAILED: creating parent dir ", util::log::Level::error));
}

// Directories "{name}" made in order, each a minute newer than the one before.
void make_aged_dirs(const std::string& dir, const std::vector<std::string>& names) {
  const auto start = fs::file_time_type::clock::now() - 1h;
  for (std::size_t i = 0; i < names.size(); ++i) {
    fs::create_directories(dir + "/" + names[i]);
    fs::last_write_time(dir + "/" + names[i], start + std::chrono::minutes(i));
  }
}

TEST(CheckpointRetention, KeepsTheNewestOfTheNodesDirectoriesOnly) {
  testing::TempDir dir;
  const std::string base = dir.sub("snapshots");
  // The oldest entries are foreign: a directory, a file with a checkpoint-like name and a
  // directory named "checkpoint" without the underscore.
  make_aged_dirs(base, {"foreign", "checkpoint", "backup_snapshot_1", "checkpoint_2", "backup_snapshot_3",
                        "checkpoint_4_tmp", "checkpoint_5", "backup_snapshot_6", "checkpoint_7"});
  std::ofstream(base + "/checkpoint_file") << "x";

  EXPECT_EQ(prune_old_checkpoints(base), 2u);
  EXPECT_EQ(names_in(base), (std::vector<std::string>{"backup_snapshot_3", "backup_snapshot_6", "checkpoint",
                                                      "checkpoint_4_tmp", "checkpoint_5", "checkpoint_7",
                                                      "checkpoint_file", "foreign"}));
  EXPECT_EQ(prune_old_snapshot_dirs(base), 2u);
  EXPECT_EQ(names_in(base), (std::vector<std::string>{"backup_snapshot_6", "checkpoint", "checkpoint_5",
                                                      "checkpoint_7", "checkpoint_file", "foreign"}));
  EXPECT_EQ(prune_old_backups(base), 0u);
  EXPECT_EQ(prune_old_backups(dir.sub("missing")), 0u);
}

TEST(CheckpointRetention, ASnapshotPathOnTheDataDirectoryLeavesTheDatabase) {
  testing::TempDir dir;
  const std::string data = dir.sub("data");
  make_aged_dirs(data, {"main", "keys", "accounts", "checkpoint_1", "checkpoint_2", "checkpoint_3", "checkpoint_4"});
  EXPECT_EQ(prune_old_checkpoints(data), 0u);
  EXPECT_EQ(prune_old_snapshot_dirs(data), 1u);
  EXPECT_EQ(names_in(data),
            (std::vector<std::string>{"accounts", "checkpoint_2", "checkpoint_3", "checkpoint_4", "keys", "main"}));
}

TEST(CheckpointRetention, BackupDirectoryDefault) {
  EXPECT_EQ(resolve_backup_dir(std::nullopt, "/data/v1"), "/data/v1/backup");
  EXPECT_EQ(resolve_backup_dir(std::string("/mnt/b"), "/data/v1"), "/mnt/b");
}

}  // namespace
}  // namespace velta::storage
