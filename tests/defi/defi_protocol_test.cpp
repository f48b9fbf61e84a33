#include "defi/defi_protocol.hpp"

#include <gtest/gtest.h>

#include "defi/defi_api.hpp"
#include "runtime/runtime.hpp"
#include "storage/store.hpp"
#include "testing/captured_log.hpp"
#include "testing/temp_dir.hpp"

namespace velta::defi {
namespace {

LiquidityPool pool_with(u128 ra, u128 rb, u128 shares, std::uint64_t fee = 30) {
  LiquidityPool p = new_liquidity_pool("p", "A", "B", fee, 7);
  p.reserve_a = ra;
  p.reserve_b = rb;
  p.total_shares = shares;
  if (shares) p.liquidity_providers["lp"] = shares;
  return p;
}

TEST(DefiPools, AddLiquidityTable) {
  struct Case {
    u128 ra, rb, total, a, b, shares, new_ra, new_rb;
  };
  const Case cases[] = {
      {0, 0, 0, 4, 9, 6, 4, 9},           {0, 0, 0, 1, 1, 1, 1, 1},       {0, 0, 0, 2, 3, 2, 2, 3},
      {100, 400, 200, 10, 100, 20, 110, 500}, {150, 500, 250, 1, 1, 0, 151, 501},
  };
  for (const auto& c : cases) {
    LiquidityPool p = pool_with(c.ra, c.rb, c.total);
    auto minted = add_liquidity(p, "lp", c.a, c.b);
    ASSERT_TRUE(minted);
    EXPECT_EQ(*minted, c.shares);
    EXPECT_EQ(p.reserve_a, c.new_ra);
    EXPECT_EQ(p.reserve_b, c.new_rb);
    EXPECT_EQ(p.total_shares, c.total + c.shares);
    EXPECT_EQ(p.liquidity_providers["lp"], c.total + c.shares);
  }
  LiquidityPool p = pool_with(0, 0, 0);
  EXPECT_EQ(add_liquidity(p, "lp", 0, 5).error(), "Amounts must be greater than 0");
  // The exact square root of a product beyond 128 bits.
  EXPECT_EQ(isqrt_product(kU128Max, kU128Max), kU128Max);
}

TEST(DefiPools, RemoveLiquidity) {
  LiquidityPool p = pool_with(150, 500, 250);
  auto out = remove_liquidity(p, "lp", 50);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->first, 30u);
  EXPECT_EQ(out->second, 100u);
  EXPECT_EQ(p.total_shares, 200u);
  EXPECT_EQ(remove_liquidity(p, "other", 1).error(), "Insufficient shares");
  auto all = remove_liquidity(p, "lp", 200);
  ASSERT_TRUE(all);
  EXPECT_EQ(p.reserve_a, 0u);
  EXPECT_EQ(p.total_shares, 0u);
  EXPECT_EQ(p.liquidity_providers.at("lp"), 0u);
  // 0 shares from an empty pool: (0, 0), no division by zero.
  auto none = remove_liquidity(p, "new", 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->first, 0u);
  EXPECT_EQ(p.liquidity_providers.at("new"), 0u);
}

TEST(DefiPools, SwapTable) {
  struct Case {
    u128 in;
    bool a_in;
    u128 min_output;
    std::uint64_t fee_rate;
    std::string error;  // empty: accepted
    u128 out, fee;
  };
  const Case cases[] = {
      {10'000, true, 0, 30, "", 19'743, 30},
      {5'000, false, 0, 30, "", 2'486, 15},
      {100, true, 0, 30, "", 199, 0},
      {10'000, true, 19'743, 30, "", 19'743, 30},
      {10'000, true, 19'744, 30, "Slippage exceeded: expected 19744, got 19743", 0, 0},
      {1, false, 0, 30, "", 0, 0},
      {1, false, 1, 30, "Slippage exceeded: expected 1, got 0", 0, 0},
      {0, true, 0, 30, "Input amount must be greater than 0", 0, 0},
      {10'000, true, 0, 20'000, std::string(kFeeRateText), 0, 0},
  };
  for (const auto& c : cases) {
    LiquidityPool p = pool_with(1'000'000, 2'000'000, 1'414'213, c.fee_rate);
    const LiquidityPool before = p;
    auto r = swap(p, c.in, c.a_in, c.min_output);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(p.reserve_a, before.reserve_a);
      EXPECT_EQ(p.reserve_b, before.reserve_b);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->output_amount, c.out);
    EXPECT_EQ(r->fee_amount, c.fee);
    EXPECT_EQ(*get_amount_out(before, c.in, c.a_in), c.out);
  }
  LiquidityPool p = pool_with(1'000'000, 2'000'000, 1'414'213);
  auto r = swap(p, 10'000, true, 0);
  EXPECT_EQ(p.reserve_a, 1'010'000u);
  EXPECT_EQ(p.reserve_b, 1'980'257u);
  EXPECT_NEAR(r->price_impact, 1.96748, 1e-4);
  LiquidityPool empty = pool_with(0, 5, 0);
  EXPECT_EQ(swap(empty, 1, true, 0).error(), "Insufficient liquidity");
  // A reserve that would pass 2^128 - 1 refuses the swap and leaves the pool unchanged.
  LiquidityPool full = pool_with(kU128Max - 5, 1'000, 1);
  EXPECT_EQ(swap(full, 10, true, 0).error(), std::string(kOverflowText));
  EXPECT_EQ(full.reserve_a, kU128Max - 5);
  EXPECT_EQ(full.reserve_b, 1'000u);
}

LendingMarket market(std::uint64_t opt = 8'000) { return new_lending_market("m", "X", 200, 400, 6'000, opt, 7'500, 8'000, 5); }

TEST(DefiLending, RateTable) {
  struct Case {
    u128 deposits, borrows;
    std::uint64_t opt, u, b, s;
  };
  const Case cases[] = {
      {0, 0, 8'000, 0, 200, 0},           {1'000, 400, 8'000, 4'000, 400, 144},
      {1'000, 800, 8'000, 8'000, 600, 432}, {1'000, 900, 8'000, 9'000, 3'600, 2'916},
      {1'000, 1'000, 8'000, 10'000, 6'600, 5'940}, {3, 1, 8'000, 3'333, 366, 109},
      {1'000, 600, 8'000, 6'000, 500, 270},
      // No divisor: the term counts 0.
      {0, 0, 0, 0, 200, 0},               {1'000, 500, 10'000, 5'000, 400, 180},
      {1'000, 500, 0, 5'000, 3'600, 1'620},
  };
  for (const auto& c : cases) {
    LendingMarket m = market(c.opt);
    m.total_deposits = c.deposits;
    m.total_borrows = c.borrows;
    EXPECT_EQ(utilization_rate_bps(m), c.u);
    EXPECT_EQ(borrow_rate_bps(m), c.b) << static_cast<std::uint64_t>(c.borrows);
    EXPECT_EQ(supply_rate_bps(m), c.s);
  }
  LendingMarket huge = market();
  huge.slope1 = ~std::uint64_t{0};
  huge.base_rate = ~std::uint64_t{0} - 1;
  huge.total_deposits = 10;
  huge.total_borrows = 5;
  EXPECT_EQ(borrow_rate_bps(huge), ~std::uint64_t{0});
}

TEST(DefiLending, Operations) {
  LendingMarket m = market();
  EXPECT_EQ(deposit(m, "u", 0).error(), "Deposit amount must be greater than 0");
  EXPECT_TRUE(m.user_deposits.empty());
  ASSERT_TRUE(deposit(m, "lender", 2'000));
  EXPECT_TRUE(borrow(m, "b", 750, 1'000, 9));
  EXPECT_EQ(borrow(m, "b", 1, 1'000, 9).error(), "Insufficient collateral");
  EXPECT_TRUE(borrow(m, "b", 1, 1'002, 11));
  EXPECT_EQ(m.user_borrows.at("b").amount, 751u);
  EXPECT_EQ(m.user_borrows.at("b").timestamp, 11u);
  EXPECT_EQ(borrow(m, "c", 0, 1, 9).error(), "Borrow amount must be greater than 0");
  // Collateral is tested before liquidity.
  EXPECT_EQ(borrow(m, "c", 5'000, 1, 9).error(), "Insufficient collateral");
  EXPECT_EQ(borrow(m, "c", 5'000, 100'000, 9).error(), "Insufficient liquidity");
  // Balance before liquidity.
  EXPECT_EQ(withdraw(m, "lender", 2'001).error(), "Insufficient balance");
  EXPECT_EQ(withdraw(m, "lender", 1'300).error(), "Insufficient liquidity");
  EXPECT_TRUE(withdraw(m, "nobody", 0));
  EXPECT_EQ(m.user_deposits.at("nobody"), 0u);
  LendingMarket r = market();
  ASSERT_TRUE(deposit(r, "l", 1'000));
  ASSERT_TRUE(borrow(r, "b", 70, 1'000, 1));
  EXPECT_EQ(*repay(r, "b", 500), 70u);
  EXPECT_EQ(r.total_borrows, 0u);
  EXPECT_FALSE(r.user_borrows.count("b"));
  EXPECT_EQ(repay(r, "b", 1).error(), "No outstanding borrow");
  LendingMarket full = market();
  ASSERT_TRUE(deposit(full, "l", kU128Max));
  EXPECT_EQ(deposit(full, "l", 1).error(), std::string(kOverflowText));
  EXPECT_EQ(full.total_deposits, kU128Max);
}

YieldFarm farm_at(std::uint64_t start, u128 rate, std::uint64_t duration) {
  return new_yield_farm("f", "S", "R", rate, duration, start);
}

TEST(DefiFarms, WorkedExample) {
  YieldFarm f = farm_at(0, 10, 1'000);
  ASSERT_TRUE(stake(f, "A", 100, 0));
  EXPECT_EQ(*claimable_reward(f, "A", 50), 500u);
  ASSERT_TRUE(stake(f, "B", 400, 50));
  EXPECT_EQ(f.acc_reward_per_share, 5 * kRewardScale);
  EXPECT_EQ(*claimable_reward(f, "A", 100), 600u);
  EXPECT_EQ(*claimable_reward(f, "B", 100), 400u);
  // Nothing staked before 30: accrual starts at the first stake.
  YieldFarm late = farm_at(0, 10, 1'000);
  ASSERT_TRUE(stake(late, "A", 100, 30));
  EXPECT_EQ(*claimable_reward(late, "A", 50), 200u);
}

TEST(DefiFarms, RoundingEndAndRefusals) {
  YieldFarm f = farm_at(0, 1, 100);
  for (const char* u : {"a", "b", "c"}) ASSERT_TRUE(stake(f, u, 1, 0));
  YieldFarm g = f;
  EXPECT_EQ(claim(f, "a", 1).error(), "No rewards to claim");
  EXPECT_EQ(f.acc_reward_per_share, static_cast<u128>(333'333'333'333'333'333ULL));
  EXPECT_EQ(claim(f, "a", 3).error(), "No rewards to claim");
  EXPECT_EQ(f.acc_reward_per_share, static_cast<u128>(999'999'999'999'999'999ULL));
  EXPECT_EQ(*claim(g, "a", 3), 1u);

  YieldFarm e = farm_at(0, 10, 100);
  EXPECT_EQ(stake(e, "A", 0, 5).error(), "Stake amount must be greater than 0");
  EXPECT_EQ(stake(e, "A", 1, 100).error(), "Farm has ended");
  ASSERT_TRUE(stake(e, "A", 10, 99));
  EXPECT_EQ(*claim(e, "A", 110), 10u);
  EXPECT_EQ(claim(e, "A", 120).error(), "No rewards to claim");
  EXPECT_EQ(unstake(e, "A", 11, 120).error(), "Insufficient staked amount");
  EXPECT_EQ(unstake(e, "Z", 1, 120).error(), "No stake found");
  ASSERT_TRUE(unstake(e, "A", 10, 120));
  EXPECT_FALSE(e.user_stakes.count("A"));
  // farm_end saturates.
  EXPECT_EQ(farm_at(10, 1, ~std::uint64_t{0}).farm_end, ~std::uint64_t{0});
  // An accrual beyond 128 bits refuses the stake and changes nothing.
  YieldFarm big = farm_at(0, kU128Max, 1'000);
  ASSERT_TRUE(stake(big, "A", 1, 0));
  const YieldFarm before = big;
  EXPECT_EQ(stake(big, "A", 1, 500).error(), std::string(kOverflowText));
  EXPECT_EQ(big.total_staked, before.total_staked);
  EXPECT_EQ(big.last_update, before.last_update);
}

TEST(DefiStoredForm, SizesKeysAndRoundTrip) {
  LiquidityPool p = new_liquidity_pool("p1", "abc", "xyz", 30, 1);
  p.liquidity_providers["abc"] = 1;
  p.liquidity_providers["defgh"] = 2;
  auto bytes = encode_pool(p);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 160u);
  auto back = decode_pool(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->liquidity_providers, p.liquidity_providers);
  EXPECT_EQ(pool_key("a:ü"), std::string("defi_pool:a:\xC3\xBC"));
  EXPECT_EQ(market_key("x"), "defi_mkt:x");
  EXPECT_EQ(farm_key("x"), "defi_farm:x");

  LendingMarket m = new_lending_market("m", "as", 1, 2, 3, 4, 5, 6, 7);
  m.user_deposits["u"] = 5;
  m.user_borrows["bo"] = BorrowPosition{1, kInterestIndex, 3};
  EXPECT_EQ(encode_market(m)->size(), 120u + 1 + 2 + (24 + 1) + (48 + 2));
  YieldFarm f = new_yield_farm("f", "st", "rw", 9, 10, 11);
  f.user_stakes["abcd"] = FarmStake{1, 2, 3, 4};
  EXPECT_EQ(encode_farm(f)->size(), 112u + 1 + 2 + 2 + (64 + 4));
  auto fb = decode_farm(*encode_farm(f));
  ASSERT_TRUE(fb);
  EXPECT_EQ(fb->user_stakes.at("abcd").pending_rewards, 3u);
  EXPECT_FALSE(decode_market(Bytes{1, 2, 3}));
}

struct StoreFixture : ::testing::Test {
  void SetUp() override {
    runtime::RuntimeOptions o;
    o.worker_threads = 1;
    rt = std::move(*runtime::Runtime::create(o));
  }
  std::shared_ptr<storage::Store> open_store() {
    const std::string_view families[] = {"default", "indexes"};
    return storage::Store::open(dir.sub("db"), families).value();
  }
  test_support::TempDir dir{"velta-defi"};
  std::unique_ptr<runtime::Runtime> rt;
};

TEST_F(StoreFixture, PersistAndRestoreEachKind) {
  {
    auto store = open_store();
    // Not registered: the process-wide slot would keep the store open.
    auto protocol = std::make_shared<DefiProtocol>();
    protocol->store = store;
    {
      auto pools = protocol->pools->try_write();
      (**pools)["p:ü"] = new_liquidity_pool("p:ü", "A", "B", 30, 1);
      auto markets = protocol->markets->try_write();
      (**markets)["p:ü"] = new_lending_market("p:ü", "X", 1, 2, 3, 4, 5, 6, 7);
      auto farms = protocol->farms->try_write();
      (**farms)["f"] = new_yield_farm("f", "S", "R", 1, 2, 3);
    }
    rt->block_on(persist_defi_state(protocol));
    const auto cf = store->cf("indexes");
    store->put(cf, "defi_farm:broken", "xx").value();
    EXPECT_TRUE(store->get(cf, "defi_pool:p:ü").value().has_value());
    EXPECT_TRUE(store->get(cf, "defi_mkt:p:ü").value().has_value());
  }
  test_support::CapturedLog log;
  auto store = open_store();
  auto restored = rt->block_on(init_defi_protocol(store));
  EXPECT_EQ((*restored->pools->try_read())->count("p:ü"), 1u);
  EXPECT_EQ((*restored->markets->try_read())->count("p:ü"), 1u);
  EXPECT_EQ((*restored->farms->try_read())->count("f"), 1u);
  EXPECT_EQ((*restored->farms->try_read())->count("broken"), 0u);
  EXPECT_TRUE(log.contains("Skipping undecodable DeFi record defi_farm:broken"));
}

TEST_F(StoreFixture, NoStoreWritesNothingAndEmptyStateWritesEmptyBatch) {
  test_support::CapturedLog log;
  auto bare = std::make_shared<DefiProtocol>();
  rt->block_on(persist_defi_state(bare));
  EXPECT_FALSE(log.contains("DeFi state persisted to DB"));
  auto store = open_store();
  auto empty = std::make_shared<DefiProtocol>();
  empty->store = store;
  rt->block_on(persist_defi_state(empty));
  EXPECT_TRUE(log.contains("DeFi state persisted to DB"));
}

TEST(DefiViews, StatsOrderTvlSortedAndWideTotals) {
  PoolMap pools;
  pools["p"] = new_liquidity_pool("p", "A", "B", 0, 0);
  pools["p"].reserve_a = 100;
  pools["p"].reserve_b = 250;
  FarmMap farms;
  farms["f"] = new_yield_farm("f", "S", "R", 1, 1, 0);
  farms["f"].total_staked = 40;
  MarketMap markets;
  EXPECT_EQ(defi_stats_text(pools, markets, farms),
            "{\"total_pools\":1,\"total_markets\":0,\"total_farms\":1,\"total_liquidity\":350,"
            "\"total_deposits\":0,\"total_staked\":40,\"total_value_locked\":390}");
  EXPECT_EQ(defi_tvl_text(pools, markets, farms),
            "{\"farm_count\":1,\"farm_tvl\":40,\"lending_tvl\":0,\"market_count\":0,\"pool_count\":1,"
            "\"pool_tvl\":350,\"total_tvl\":390}");
  pools["p"].reserve_a = kU128Max;
  pools["p"].reserve_b = 1;
  EXPECT_NE(defi_tvl_text(pools, markets, farms).find("\"pool_tvl\":340282366920938463463374607431768211456"),
            std::string::npos);
}

}  // namespace
}  // namespace velta::defi
