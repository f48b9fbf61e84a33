#include <gtest/gtest.h>

#include "account/account_reader.hpp"
#include "account/account_rebuild.hpp"
#include "support.hpp"
#include "testing/scoped_env.hpp"

namespace velta::account {
namespace {

using test::AccountStoreTest;
using test::balance_of;
using test::CapturedLog;
using test_support::ScopedEnv;

class RebuildTest : public AccountStoreTest {
 protected:
  std::vector<std::string> cached_keys() {
    std::vector<std::string> keys;
    auto cache = ACCOUNT_BALANCE_CACHE().try_read();
    for (const char* k : {"a", "b", "c", "d", "e", "good1", "good2"}) {
      if ((*cache)->peek(k)) keys.emplace_back(k);
    }
    return keys;
  }
  void put_five() {
    for (const char* k : {"e", "d", "c", "b", "a"}) put_account(k, balance_of(1));
  }
};

TEST_F(RebuildTest, PopulateSkipsUnusableRecordsAndStoresTheRest) {
  put_account("good1", balance_of(10, Bytes{1}));
  put_account("good2", balance_of(20));
  ASSERT_TRUE(store().put(store().cf("accounts"), ByteView(Bytes{0xff, 0xfe}), *codec::compact_encode(balance_of(1))));
  put_account("", balance_of(2));
  put_raw("corrupt", Bytes{1, 2, 3});
  CapturedLog log;
  auto done = run(populate_appendvec_from_rocksdb(db_, 4));
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(log.count("[populate_appendvec_from_rocksdb] Skipping"), 3u);
  EXPECT_TRUE(log.contains("[populate_appendvec_from_rocksdb] Skipping corrupt account corrupt during rebuild: "));
  EXPECT_TRUE(log.contains(
      "[populate_appendvec_from_rocksdb] Completed for slot 4. 2 committed accounts indexed from ACCOUNTS_CF."));
  EXPECT_EQ(cached_keys(), (std::vector<std::string>{"good1", "good2"}));
  EXPECT_EQ(*ACCOUNTS().get("good1")->try_read().value(), balance_of(10, Bytes{1}));
  EXPECT_EQ(DIRTY_ACCOUNTS().len(), 0u);
  EXPECT_EQ(ACCOUNT_LRU().len(), 0u);

  // The file alone answers once memory and the database have lost the account.
  ACCOUNTS().clear();
  ASSERT_TRUE(store().del(store().cf("accounts"), "good1"));
  EXPECT_EQ(*run(read_account_from_appendvec("good1", 4, db_)), (AccountRaw{10, "good1", Bytes{1}}));

  // One changed byte of the stored data fails the checksum.
  ACCOUNTS().clear();
  auto file = APPENDVEC_CACHE().in_use(4);
  Bytes data = *file->get("good1");
  data[3] ^= 1;
  ASSERT_TRUE(file->append("good1", data));
  auto broken = run(read_account_from_appendvec("good1", 4, db_));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "Checksum verification failed for good1");
}

TEST_F(RebuildTest, RepopulateStopsAtMaxEntries) {
  put_five();
  ScopedEnv env("MAX_ENTRIES", "2");
  CapturedLog log;
  ASSERT_TRUE(run(repopulate_balance_cache(db_)));
  EXPECT_EQ(cached_keys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(log.contains("🔍 Max entries (2) reached during repopulation. Stopping scan."));
  EXPECT_TRUE(log.contains("✅ Repopulated ACCOUNT_BALANCE_CACHE with 2 accounts from ACCOUNTS_CF."));
  EXPECT_TRUE(ACCOUNTS().contains("a"));
  EXPECT_FALSE(ACCOUNTS().contains("c"));
}

TEST_F(RebuildTest, RepopulateWithExactlyMaxRecordsLogsNoStop) {
  put_account("a", balance_of(1));
  put_account("b", balance_of(2));
  ScopedEnv env("MAX_ENTRIES", "2");
  CapturedLog log;
  ASSERT_TRUE(run(repopulate_balance_cache(db_)));
  EXPECT_EQ(cached_keys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(log.contains("Max entries"));
}

TEST_F(RebuildTest, RepopulateWithMaxZeroCachesNothing) {
  put_five();
  {
    auto cache = ACCOUNT_BALANCE_CACHE().try_write();
    (*cache)->put("stale", 1);
  }
  ScopedEnv env("MAX_ENTRIES", "0");
  CapturedLog log;
  ASSERT_TRUE(run(repopulate_balance_cache(db_)));
  EXPECT_TRUE(cached_keys().empty());
  EXPECT_FALSE(ACCOUNT_BALANCE_CACHE().try_read().value()->peek("stale"));
  EXPECT_TRUE(log.contains("🔍 Max entries (0) reached during repopulation. Stopping scan."));
}

}  // namespace
}  // namespace velta::account
