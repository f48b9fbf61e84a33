#include "faucet/faucet_state.hpp"

#include <gtest/gtest.h>

namespace velta::faucet {
namespace {

using namespace std::chrono_literals;

struct FaucetFixture : ::testing::Test {
  util::FakeMonotonicClock clock{util::MonotonicClock::time_point(1000h)};
  util::ScopedMonotonicClock scoped{clock};
  FaucetState state{kDefaultDripAmount, kDefaultCooldownSecs, kDefaultDailyLimit, true};

  std::string ask(const std::string& address) {
    auto refused = state.check_and_record(address);
    return refused ? faucet_error_text(*refused) : "served";
  }
};

TEST_F(FaucetFixture, CooldownCountsWholeSeconds) {
  EXPECT_EQ(ask("a"), "served");
  clock.advance(59'900ms);
  EXPECT_EQ(ask("a"), "Rate limited. Try again in 1 seconds");
  clock.advance(100ms);
  EXPECT_EQ(ask("a"), "served");
  clock.advance(10s);
  EXPECT_EQ(ask("a"), "Rate limited. Try again in 50 seconds");
}

TEST_F(FaucetFixture, DailyWindowLimitsAndResetsStrictlyAfterADay) {
  const auto window_start = clock.now();
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(ask("a"), "served") << i;
    clock.advance(60s);
  }
  EXPECT_EQ(ask("a"), "Daily limit of 10 requests exceeded");
  clock.set(window_start + 86'400s);
  EXPECT_EQ(ask("a"), "Daily limit of 10 requests exceeded");
  clock.set(window_start + 86'400s + 1ns);
  EXPECT_EQ(ask("a"), "served");
  EXPECT_EQ(state.faucet_stats().total_requests_today, 1u);
  // Within the cooldown the limit is not the reason given.
  EXPECT_EQ(ask("a"), "Rate limited. Try again in 60 seconds");
}

TEST_F(FaucetFixture, SupplyCapUsesTheDripAndCreatesNoRecord) {
  state.set_total_dispensed_for_testing(FAUCET_MAX_TOTAL_SUPPLY - kDefaultDripAmount);
  EXPECT_EQ(ask("a"), "served");
  state.set_total_dispensed_for_testing(FAUCET_MAX_TOTAL_SUPPLY - kDefaultDripAmount + 1);
  EXPECT_EQ(ask("b"), "Faucet maximum supply of 100000 VELTA has been reached");
  EXPECT_EQ(state.faucet_stats().active_addresses, 1u);
  state.set_total_dispensed_for_testing(kU128Max - 5);  // the sum overflows
  EXPECT_EQ(ask("c"), "Faucet maximum supply of 100000 VELTA has been reached");
  EXPECT_EQ(state.faucet_stats().remaining_tessel, 0u);
  state.add_dispensed(100);
  EXPECT_EQ(state.faucet_stats().total_dispensed_tessel, kU128Max);
}

TEST_F(FaucetFixture, AddressesAreComparedByBytes) {
  EXPECT_EQ(ask("Abc"), "served");
  EXPECT_EQ(ask("abc"), "served");
  EXPECT_EQ(state.faucet_stats().active_addresses, 2u);
}

TEST_F(FaucetFixture, FreshStatsAndAfterOneRequest) {
  FaucetStats fresh = state.faucet_stats();
  EXPECT_TRUE(fresh.enabled);
  EXPECT_EQ(fresh.drip_amount, kDefaultDripAmount);
  EXPECT_EQ(fresh.cooldown_secs, 60u);
  EXPECT_EQ(fresh.daily_limit, 10u);
  EXPECT_EQ(fresh.active_addresses, 0u);
  EXPECT_EQ(fresh.total_requests_today, 0u);
  EXPECT_EQ(fresh.total_dispensed_tessel, 0u);
  EXPECT_EQ(fresh.remaining_tessel, FAUCET_MAX_TOTAL_SUPPLY);
  EXPECT_EQ(fresh.max_total_supply_tessel, FAUCET_MAX_TOTAL_SUPPLY);
  ask("x");
  state.add_dispensed(kDefaultDripAmount);
  const FaucetStats after = state.faucet_stats();
  EXPECT_EQ(after.active_addresses, 1u);
  EXPECT_EQ(after.total_requests_today, 1u);
  EXPECT_EQ(after.remaining_tessel, FAUCET_MAX_TOTAL_SUPPLY - kDefaultDripAmount);
}

TEST(FaucetState, DisabledRefusesFirst) {
  FaucetState off{kDefaultDripAmount, 60, 10, false};
  off.set_total_dispensed_for_testing(FAUCET_MAX_TOTAL_SUPPLY);
  auto refused = off.check_and_record("a");
  ASSERT_TRUE(refused);
  EXPECT_EQ(faucet_error_text(*refused), "Faucet is currently disabled");
}

TEST_F(FaucetFixture, RecordsAreBoundedByDroppingExpiredEntries) {
  for (std::size_t i = 0; i < kRecordsBound; ++i) ask("old" + std::to_string(i));
  clock.advance(86'400s + 1s);
  ask("fresh");
  EXPECT_EQ(state.faucet_stats().active_addresses, 1u);
  // An entry whose window still runs is kept.
  for (std::size_t i = 0; i < kRecordsBound; ++i) ask("new" + std::to_string(i));
  ask("newest");
  EXPECT_EQ(state.faucet_stats().active_addresses, kRecordsBound + 2);
}

TEST(FaucetErrorText, WritesPlainDecimals) {
  const std::pair<FaucetError, const char*> cases[] = {
      {error::Disabled{}, "Faucet is currently disabled"},
      {error::RateLimited{1}, "Rate limited. Try again in 1 seconds"},
      {error::DailyLimitExceeded{4294967295u}, "Daily limit of 4294967295 requests exceeded"},
      {error::MaxSupplyReached{100000}, "Faucet maximum supply of 100000 VELTA has been reached"},
      {error::InvalidAddress{"x"}, "Invalid address: x"},
      {error::InsufficientBalance{}, "Faucet account has insufficient balance"},
      {error::TransactionFailed{"boom"}, "Transaction failed: boom"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(faucet_error_text(e), text);
}

}  // namespace
}  // namespace velta::faucet
