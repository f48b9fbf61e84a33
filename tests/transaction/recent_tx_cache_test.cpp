#include "transaction/recent_tx_cache.hpp"

#include <gtest/gtest.h>

#include "testing/scoped_env.hpp"
#include "transaction/ingress_settings.hpp"

namespace velta::transaction {
namespace {

Transaction with_hash(const std::string& h, std::uint64_t fee = 0) {
  Transaction t;
  t.tx_hash = h;
  t.fee = fee;
  return t;
}

TEST(RecentTxCache, EvictsTheLeastRecent) {
  RecentTxCache cache(2);
  cache.insert(with_hash("A"));
  cache.insert(with_hash("B"));
  cache.insert(with_hash("C"));
  EXPECT_FALSE(cache.lookup("A"));
  EXPECT_TRUE(cache.lookup("B"));
  EXPECT_TRUE(cache.lookup("C"));

  RecentTxCache touched(2);
  touched.insert(with_hash("A"));
  touched.insert(with_hash("B"));
  ASSERT_TRUE(touched.lookup("A"));
  touched.insert(with_hash("C"));
  EXPECT_FALSE(touched.lookup("B"));
  EXPECT_TRUE(touched.lookup("A"));
  EXPECT_EQ(touched.size(), 2u);
}

TEST(RecentTxCache, SameHashKeepsOneEntryWithTheLaterCopy) {
  RecentTxCache cache(2);
  cache.insert(with_hash("A", 1));
  cache.insert(with_hash("B"));
  cache.insert(with_hash("A", 2));  // now the most recent
  cache.insert(with_hash("C"));     // evicts B
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.lookup("A")->fee, 2u);
  EXPECT_FALSE(cache.lookup("B"));
}

TEST(RecentTxCache, FilledOnlyWithCompactBlockRelay) {
  const std::string hash = "recent-tx-cache-switch-probe";
  {
    test_support::ScopedEnv env("VELTA_COMPACT_BLOCK_RELAY", std::nullopt);
    recent_tx_cache(with_hash(hash));
    EXPECT_FALSE(recent_tx_cache_instance().lookup(hash));
  }
  test_support::ScopedEnv env("VELTA_COMPACT_BLOCK_RELAY", " on ");
  recent_tx_cache(with_hash(hash));
  EXPECT_TRUE(recent_tx_cache_instance().lookup(hash));
}

TEST(IngressSettings, Grammars) {
  using O = std::optional<std::string>;
  EXPECT_EQ(recent_tx_cache_capacity_from_text(std::nullopt), 65'536u);
  EXPECT_EQ(recent_tx_cache_capacity_from_text(O("0")), 65'536u);
  EXPECT_EQ(recent_tx_cache_capacity_from_text(O("many")), 65'536u);
  EXPECT_EQ(recent_tx_cache_capacity_from_text(O(" +500 ")), 500u);
  EXPECT_EQ(recent_tx_cache_capacity_from_text(O("4000000000")), kMaxRecentTxCacheCapacity);

  EXPECT_EQ(max_base_fee_per_cu_from_text(std::nullopt), 5'000u);
  EXPECT_EQ(max_base_fee_per_cu_from_text(O("+7")), 7u);
  EXPECT_EQ(max_base_fee_per_cu_from_text(O(" 7")), 5'000u);  // not trimmed
  EXPECT_EQ(max_base_fee_per_cu_from_text(O("0")), 5'000u);

  EXPECT_FALSE(ingress_speculation_from_text(std::nullopt));
  EXPECT_TRUE(ingress_speculation_from_text(O("")));
  EXPECT_TRUE(ingress_speculation_from_text(O("No")));
  EXPECT_FALSE(ingress_speculation_from_text(O(" OFF ")));
  EXPECT_FALSE(ingress_speculation_from_text(O("false")));

  for (auto [value, on] : std::vector<std::pair<O, bool>>{
           {std::nullopt, false}, {"1", true}, {" yes ", true}, {"YES", true}, {"Yes", false}, {"2", false}}) {
    test_support::ScopedEnv env("VELTA_COMPACT_BLOCK_RELAY", value);
    EXPECT_EQ(compact_block_relay_enabled(), on) << value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace velta::transaction
