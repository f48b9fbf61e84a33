#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "account/slot_account_files.hpp"
#include "support.hpp"

namespace velta::account {
namespace {

namespace fs = std::filesystem;
using test::CapturedLog;
using test::ScopedCwd;
using test::TempDir;

TEST(SlotAccountFilePath, FollowsTheDataDirectoryRule) {
  node::NodeConfig config;
  EXPECT_EQ(slot_appendvec_path(config, 42), "./data/validator_default/accounts/slot_42/accounts_appendvec");
  config.node_id = "alpha";
  EXPECT_EQ(slot_appendvec_path(config, 42), "./data/validator_alpha/accounts/slot_42/accounts_appendvec");
  config.data_dir = "/srv/node";
  EXPECT_EQ(slot_appendvec_path(config, 42), "/srv/node/accounts/slot_42/accounts_appendvec");
}

class SlotLookupTest : public ::testing::Test {
 protected:
  SlotLookupTest() : cwd_(dir_.path()) {
    test::install_test_node_key();
    APPENDVEC_CACHE().clear();
  }
  ~SlotLookupTest() override { APPENDVEC_CACHE().clear(); }

  static fs::path slot_file(std::uint64_t slot) {
    return fs::path("data/validator_default/accounts") / ("slot_" + std::to_string(slot)) / "accounts_appendvec";
  }
  FileResult<AppendVecHandle> get(std::uint64_t slot) { return runtime::run_to_completion(get_slot_appendvec(slot)); }

  TempDir dir_;
  ScopedCwd cwd_;
};

TEST_F(SlotLookupTest, FirstLookupCreatesTheFileAndTheSecondHits) {
  CapturedLog log;
  auto first = get(7);
  ASSERT_TRUE(first);
  EXPECT_EQ(fs::file_size(slot_file(7)), FILE_CAPACITY);
  EXPECT_TRUE(log.contains("[get_slot_appendvec] AppendVec file NOT found for slot 7: "));
  EXPECT_TRUE(log.contains("[get_slot_appendvec] Cached new/restored AppendVec for slot 7."));
  auto second = get(7);
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_TRUE(log.contains("[get_slot_appendvec] Cache HIT for slot 7."));
  EXPECT_FALSE(fs::exists(slot_file(6)));
}

TEST_F(SlotLookupTest, FullCacheEvictsTheLeastRecentlyUsedSlot) {
  SlotAccountFileCache cache(2);
  auto one = *cache.open(1);
  ASSERT_TRUE(cache.open(2));
  one.reset();
  ASSERT_TRUE(cache.in_use(1));  // slot 1 is now the most recent
  ASSERT_TRUE(cache.open(3));
  EXPECT_TRUE(cache.contains(1));
  EXPECT_FALSE(cache.contains(2));
  EXPECT_TRUE(cache.contains(3));
}

TEST_F(SlotLookupTest, EvictedHandleStillInUseIsHandedOutAgain) {
  SlotAccountFileCache cache(1);
  auto one = *cache.open(1);
  ASSERT_TRUE(one->append("k", Bytes{1}));
  ASSERT_TRUE(cache.open(2));
  EXPECT_FALSE(cache.contains(1));
  auto again = *cache.open(1);
  EXPECT_EQ(again, one);
  EXPECT_TRUE(again->get("k"));
}

TEST_F(SlotLookupTest, ConcurrentFirstLookupsShareOneHandle) {
  SlotAccountFileCache cache(4);
  constexpr int kThreads = 8;
  std::vector<AppendVecHandle> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&, i] { got[i] = *cache.open(5); });
  for (auto& t : threads) t.join();
  for (const auto& h : got) EXPECT_EQ(h, got[0]);
}

TEST_F(SlotLookupTest, UnrestorableFileIsMadeAfresh) {
  fs::create_directories(slot_file(3).parent_path());
  std::ofstream(slot_file(3)).close();  // empty: cannot be mapped
  CapturedLog log;
  auto h = get(3);
  ASSERT_TRUE(h);
  EXPECT_TRUE(log.contains("[get_slot_appendvec] Failed to restore AppendVec for slot 3 from disk (path: "));
  EXPECT_EQ(fs::file_size(slot_file(3)), FILE_CAPACITY);
}

TEST_F(SlotLookupTest, PlainFileInPlaceOfTheAccountsDirectoryFails) {
  fs::create_directories("data/validator_default");
  std::ofstream("data/validator_default/accounts").close();
  auto h = get(4);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message,
            "Failed to create directory for slot 4: \"./data/validator_default/accounts/slot_4\"");
  EXPECT_FALSE(APPENDVEC_CACHE().contains(4));
}

TEST_F(SlotLookupTest, OpenOnlyLookupNeverCreates) {
  auto missing = runtime::run_to_completion(find_slot_appendvec(9));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(fs::exists("data"));
  auto made = get(9);
  auto found = runtime::run_to_completion(find_slot_appendvec(9));
  EXPECT_EQ(*found, *made);
}

TEST_F(SlotLookupTest, DatabaseOpenerUsesTheSlotsOwnPath) {
  auto handle = open_slot_account_file(2, "/elsewhere");
  ASSERT_TRUE(handle);
  EXPECT_TRUE(*handle);
  EXPECT_TRUE(fs::exists(slot_file(2)));
  EXPECT_EQ(std::static_pointer_cast<AppendVec>(*handle), *get(2));
}

}  // namespace
}  // namespace velta::account
