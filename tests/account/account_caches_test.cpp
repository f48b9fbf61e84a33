#include <gtest/gtest.h>

#include <thread>

#include "account/account_caches.hpp"
#include "runtime/testing.hpp"
#include "testing/scoped_env.hpp"

namespace velta::account {
namespace {

using test_support::ScopedEnv;

TEST(AccountStoreConfig, ReadsEachSettingWithItsDefaultAndFloor) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t balance;
    std::uint64_t appendvec;
    std::uint64_t max_entries;
  };
  const Case cases[] = {
      {std::nullopt, 500'000, 1'000, 1'000},
      {"abc", 500'000, 1'000, 1'000},
      {"-5", 500'000, 1'000, 1'000},
      {" 7", 500'000, 1'000, 1'000},
      {"+", 500'000, 1'000, 1'000},
      {"", 500'000, 1'000, 1'000},
      {"18446744073709551616", 500'000, 1'000, 1'000},
      {"+20", 20, 20, 20},
      {"0", 1, 1, 0},
  };
  for (const Case& c : cases) {
    ScopedEnv env{{"ACCOUNT_CACHE_SIZE", c.value}, {"APPENDVEC_CACHE_SIZE", c.value}, {"MAX_ENTRIES", c.value}};
    const AccountStoreConfig config = load_account_config();
    EXPECT_EQ(config.balance_cache_capacity, c.balance) << c.value.value_or("<unset>");
    EXPECT_EQ(config.appendvec_cache_capacity, c.appendvec) << c.value.value_or("<unset>");
    EXPECT_EQ(config.max_entries, c.max_entries) << c.value.value_or("<unset>");
  }
}

TEST(BalanceCache, EvictsTheLeastRecentlyUsedAndGetPromotes) {
  auto cache = make_balance_cache(2);
  runtime::run_to_completion([&]() -> runtime::Task<void> {
    auto map = co_await cache->write();
    map->put("A", 1);
    map->put("B", 2);
    EXPECT_TRUE(map->get("A"));
    map->put("C", 3);
    EXPECT_TRUE(map->peek("A"));
    EXPECT_FALSE(map->peek("B"));
    EXPECT_TRUE(map->peek("C"));
  }());
}

TEST(BalanceCache, CapacityZeroHoldsOneEntry) {
  auto cache = make_balance_cache(0);
  auto map = cache->try_write();
  ASSERT_TRUE(map);
  (*map)->put("A", 1);
  (*map)->put("B", 2);
  EXPECT_EQ((*map)->size(), 1u);
  EXPECT_TRUE((*map)->peek("B"));
}

TEST(Accounts, ConcurrentFirstUsersShareOneMapAndCache) {
  AccountMap* maps[2] = {};
  BalanceCache* caches[2] = {};
  std::thread a([&] { maps[0] = &ACCOUNTS(); caches[0] = &ACCOUNT_BALANCE_CACHE(); });
  std::thread b([&] { maps[1] = &ACCOUNTS(); caches[1] = &ACCOUNT_BALANCE_CACHE(); });
  a.join();
  b.join();
  EXPECT_EQ(maps[0], maps[1]);
  EXPECT_EQ(caches[0], caches[1]);
}

TEST(AccountMap, GetOrInsertKeepsThePresentEntryAndUnsharedRemovalSkipsHeldEntries) {
  AccountMap map(4);
  AccountEntry first = make_account_entry(AccountData{1, std::nullopt});
  EXPECT_EQ(map.get_or_insert("k", first), first);
  EXPECT_EQ(map.get_or_insert("k", make_account_entry()), first);
  EXPECT_FALSE(map.remove_if_unshared("k"));  // `first` is held here
  first.reset();
  EXPECT_TRUE(map.remove_if_unshared("k"));
  EXPECT_FALSE(map.contains("k"));
  EXPECT_TRUE(map.remove_if_unshared("absent"));
}

}  // namespace
}  // namespace velta::account
