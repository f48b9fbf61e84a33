#include <gtest/gtest.h>

#include "account/account_loader.hpp"
#include "support.hpp"

namespace velta::account {
namespace {

using test::AccountStoreTest;
using test::balance_of;
using test::CapturedLog;

class AccountLoaderTest : public AccountStoreTest {
 protected:
  AccountData value_of(const AccountEntry& entry) {
    return run([&]() -> runtime::Task<AccountData> { co_return *co_await entry->read(); }());
  }
};

TEST_F(AccountLoaderTest, UnknownKeyGetsACachedZeroEntryAndTheNextLoadHits) {
  CapturedLog log;
  AccountEntry entry = run(load_account_data("new", db_));
  EXPECT_EQ(value_of(entry), AccountData{});
  EXPECT_TRUE(log.contains("[AccountLoader] AccountData for new not found in ACCOUNTS_CF. Using default."));
  EXPECT_TRUE(log.contains("[AccountLoader] Using default AccountData for new (new account). Balance: 0"));
  EXPECT_EQ(ACCOUNTS().get("new"), entry);
  EXPECT_EQ(ACCOUNT_LRU().keys().back(), "new");

  EXPECT_EQ(run(load_account_data("new", db_)), entry);
  EXPECT_TRUE(log.contains("[AccountLoader] Cache HIT for AccountData (key: new)"));
}

TEST_F(AccountLoaderTest, StoredRecordIsLoaded) {
  put_account("alice", balance_of(42, Bytes{1, 2}));
  EXPECT_EQ(value_of(run(load_account_data("alice", db_))), balance_of(42, Bytes{1, 2}));
}

TEST_F(AccountLoaderTest, CorruptRecordGivesAnUncachedZeroAndTheCheckedFormTheError) {
  for (const Bytes& corrupt : {Bytes(16, 0), [] {
         Bytes b(17, 0);
         b[16] = 2;
         return b;
       }()}) {
    put_raw("bad", corrupt);
    CapturedLog log;
    EXPECT_EQ(value_of(run(load_account_data("bad", db_))), AccountData{});
    EXPECT_TRUE(log.contains("[AccountLoader] CRITICAL: Deserialization error for bad from ACCOUNTS_CF: "));
    EXPECT_FALSE(ACCOUNTS().contains("bad"));
    EXPECT_FALSE(ACCOUNT_LRU().contains("bad"));

    auto checked = run(load_account_data_checked("bad", db_));
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind(), blockchain::BlockchainErrorKind::Serialization);
    EXPECT_FALSE(ACCOUNTS().contains("bad"));
  }
}

TEST_F(AccountLoaderTest, LoadNeverReplacesAnEntryThatIsPresent) {
  AccountEntry present = make_account_entry(balance_of(9));
  ACCOUNTS().insert("k", present);
  put_account("k", balance_of(1));
  EXPECT_EQ(run(load_account_data("k", db_)), present);
}

// ---- LRU and eviction, on private instances ---------------------------------------------

struct EvictionFixture {
  AccountMap accounts{16};
  DirtyAccounts dirty;
  AccountLru lru;

  void load(std::size_t n, std::size_t from = 0) {
    for (std::size_t i = from; i < from + n; ++i) {
      const std::string key = "k" + std::to_string(i);
      accounts.insert(key, make_account_entry());
      lru.touch(key);
    }
  }
};

TEST(AccountLru, EvictsOnlyAbove55000DownTo50000) {
  EvictionFixture f;
  f.load(50'000);
  f.load(5'000, 50'000);
  EXPECT_EQ(f.lru.evict(f.accounts, f.dirty), 0u);
  EXPECT_EQ(f.accounts.len(), 55'000u);

  f.accounts.insert("extra", make_account_entry());
  CapturedLog log;
  EXPECT_EQ(f.lru.evict(f.accounts, f.dirty), 5'001u);
  EXPECT_EQ(f.accounts.len(), 50'000u);
  EXPECT_TRUE(log.contains("🗑️ [ACCOUNT LRU] Evicted 5001 accounts (cache size: 50000)"));
}

TEST(AccountLru, FiftyThousandDirtyKeysBlockEviction) {
  EvictionFixture f;
  f.load(60'000);
  for (int i = 0; i < 50'000; ++i) f.dirty.mark("d" + std::to_string(i));
  EXPECT_EQ(f.lru.evict(f.accounts, f.dirty), 0u);
  EXPECT_EQ(f.accounts.len(), 60'000u);
}

TEST(AccountLru, DirtyAndHeldEntriesAreSkippedAndStayAtTheFront) {
  EvictionFixture f;
  f.load(51'000);
  f.accounts.insert("outside-order", make_account_entry());
  for (std::size_t i = 51'000; i < 55'000; ++i) f.accounts.insert("x" + std::to_string(i), make_account_entry());
  // 55,001 entries: the excess is 5,001. k0 is dirty, k1 is held elsewhere.
  f.dirty.mark("k0");
  AccountEntry held = f.accounts.get("k1");
  EXPECT_EQ(f.lru.evict(f.accounts, f.dirty), 5'001u);
  EXPECT_TRUE(f.accounts.contains("k0"));
  EXPECT_TRUE(f.accounts.contains("k1"));
  EXPECT_FALSE(f.accounts.contains("k2"));
  EXPECT_TRUE(f.accounts.contains("k5003"));
  EXPECT_FALSE(f.accounts.contains("k5002"));
  const auto keys = f.lru.keys();
  ASSERT_GE(keys.size(), 3u);
  EXPECT_EQ(keys[0], "k0");
  EXPECT_EQ(keys[1], "k1");
  EXPECT_EQ(keys[2], "k5003");
}

TEST(AccountLru, OrderIsCappedAt51000WithoutDroppingEntries) {
  EvictionFixture f;
  f.load(51'001);
  EXPECT_EQ(f.lru.len(), 51'000u);
  EXPECT_FALSE(f.lru.contains("k0"));
  EXPECT_TRUE(f.accounts.contains("k0"));
  f.lru.touch("k1");
  EXPECT_EQ(f.lru.keys().back(), "k1");
}

TEST(DirtyAccounts, ClearOnlyRemovesTheGenerationThatWasWritten) {
  DirtyAccounts dirty;
  const auto first = dirty.mark("a");
  const auto second = dirty.mark("a");
  EXPECT_GT(second, first);
  EXPECT_FALSE(dirty.clear_if("a", first));
  EXPECT_TRUE(dirty.contains("a"));
  EXPECT_TRUE(dirty.clear_if("a", second));
  EXPECT_FALSE(dirty.contains("a"));
}

}  // namespace
}  // namespace velta::account
