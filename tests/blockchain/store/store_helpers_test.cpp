#include "blockchain/store/store_helpers.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "blockchain/state/state_flags.hpp"
#include "storage/account_commit_gate.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_env.hpp"
#include "util/clock.hpp"

namespace velta::blockchain {
namespace {

using namespace std::chrono_literals;
using test_support::CapturedLog;
using test_support::ScopedEnv;

constexpr std::string_view kAheadLine = "[CONSENSUS CLOCK] Materialized ledger slot";

TEST(MaterializeLedgerSlot, WarnsOncePerEpisode) {
  reset_clock_ahead_warning_for_testing();
  util::FakeWallClock wall;
  wall.set_unix_millis(1'000'000);
  util::ScopedWallClock scoped(wall);
  std::vector<std::uint64_t> seeded;
  LedgerSlotClock clock;
  clock.genesis_time_us = [] { return std::optional<std::uint64_t>(2'000'000'000); };  // in the future: wall 0
  clock.slot_duration_ms = [] { return std::uint64_t{400}; };
  clock.seed_slot_from_ledger_tip = [&](std::uint64_t slot, std::string_view) { seeded.push_back(slot); };

  CapturedLog log;
  EXPECT_EQ(materialize_ledger_slot(clock, 600, "store"), 600u);
  EXPECT_EQ(log.count(kAheadLine), 0u);
  materialize_ledger_slot(clock, 601, "store");
  EXPECT_TRUE(log.contains("[CONSENSUS CLOCK] Materialized ledger slot 601 from store is ahead of wall=0 "
                           "drift_limit=600; preserving the committed tip and pausing PoH production until wall "
                           "clock catches up"));
  materialize_ledger_slot(clock, 700, "store");
  EXPECT_EQ(log.count(kAheadLine), 1u);
  materialize_ledger_slot(clock, 10, "store");
  materialize_ledger_slot(clock, 650, "store");
  EXPECT_EQ(log.count(kAheadLine), 2u);
  EXPECT_EQ(seeded, (std::vector<std::uint64_t>{600, 601, 700, 10, 650}));

  // Genesis 4 s before now with 400 ms slots: the wall-clock slot is 10.
  clock.genesis_time_us = [] { return std::optional<std::uint64_t>(996'000'000); };
  log.clear();
  materialize_ledger_slot(clock, 610, "sync");
  EXPECT_EQ(log.count(kAheadLine), 0u);
  materialize_ledger_slot(clock, 611, "sync");
  EXPECT_EQ(log.count("ahead of wall=10"), 1u);
  reset_clock_ahead_warning_for_testing();
}

TEST(StoreSettings, VisibilitySettle) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t expected;
  };
  for (const Case& c : {Case{std::nullopt, 20'000}, Case{"500000", 200'000}, Case{"abc", 20'000},
                        Case{" 300 ", 300}, Case{"+7", 7}}) {
    ScopedEnv env("VELTA_TX_BLOCK_VISIBILITY_SETTLE_US", c.value);
    EXPECT_EQ(tx_block_visibility_settle_us(), c.expected) << c.value.value_or("unset");
  }
}

TEST(StoreHelpers, UntrustedMarkLogsOnce) {
  storage::clear_account_state_untrusted_for_testing();
  CapturedLog log;
  EXPECT_FALSE(mark_account_state_untrusted("first"));
  EXPECT_TRUE(mark_account_state_untrusted("second"));
  EXPECT_EQ(log.count("Marked account state UNTRUSTED"), 1u);
  EXPECT_TRUE(log.contains("[ACCOUNT-STATE] Marked account state UNTRUSTED: first. Validator voting is disabled"));
  storage::clear_account_state_untrusted_for_testing();
}

TEST(StoreHelpers, HotpathTimerAndKeyPrefixes) {
  util::FakeMonotonicClock mono;
  util::ScopedMonotonicClock scoped(mono);
  CapturedLog log;
  HotpathTimer timer("commit", 50ms);
  mono.advance(49ms);
  EXPECT_EQ(timer.check(), 49ms);
  EXPECT_TRUE(log.lines().empty());
  mono.advance(1ms);
  timer.check();
  EXPECT_TRUE(log.contains("[hotpath] commit took 50 ms (threshold 50 ms)"));

  auto key = [](std::string_view s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
  EXPECT_TRUE(is_snapshot_ancestry_key(key("snapshot_ancestry_tx:v1:abc")));
  EXPECT_FALSE(is_snapshot_ancestry_key(key("snapshot_ancestry_tx:v1")));
  EXPECT_TRUE(is_snapshot_permanent_key(key("snapshot_permanent_tx:v1:")));
  EXPECT_FALSE(is_snapshot_permanent_key(key("snapshot_ancestry_tx:v1:abc")));
}

}  // namespace
}  // namespace velta::blockchain
