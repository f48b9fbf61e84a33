// The block producer's drains over a small fabric.
#include <gtest/gtest.h>

#include "tx_fabric/ingress.hpp"
#include "tx_fabric/streamline.hpp"
#include "support.hpp"
#include "util/clock.hpp"

namespace velta::tx_fabric::test {
namespace {

class StreamlineTest : public ::testing::Test {
 protected:
  StreamlineTest() : clock_guard(clock) { clock.set_unix_millis(1'700'000'000'000); }
  void admit(TxFabric& f, transaction::Transaction tx) {
    auto r = fabric_admit_transaction(f, std::move(tx), kAnchorSlot, true, false);
    ASSERT_TRUE(r) << r.error().text;
  }
  util::FakeWallClock clock;
  util::ScopedWallClock clock_guard;
};

TEST_F(StreamlineTest, LimitZeroOrNoFabricTakesNothingAndLogsNothing) {
  auto f = small_fabric();
  admit(*f, plain_tx("a"));
  CapturedLog log;
  EXPECT_TRUE(drain_fabric_for_slot(f.get(), 0, "p", 5).empty());
  EXPECT_TRUE(drain_fabric_shard(f.get(), 0, 0, "p", 5).empty());
  EXPECT_TRUE(drain_fabric_for_slot(nullptr, 10, "p", 5).empty());
  EXPECT_TRUE(drain_fabric_shard(nullptr, 0, 10, "p", 5).empty());
  EXPECT_EQ(fabric_pending_total(*f), 1u);
  EXPECT_FALSE(log.contains("SL "));
}

TEST_F(StreamlineTest, WholeFabricDrainGroupsAndLogs) {
  auto f = small_fabric();
  admit(*f, plain_tx("a"));
  admit(*f, plain_tx("b"));
  CapturedLog log;
  auto groups = drain_fabric_for_slot(f.get(), 10, "parent", 5);
  std::size_t total = 0;
  for (const auto& g : groups) total += g.txs.size();
  EXPECT_EQ(total, 2u);
  EXPECT_TRUE(log.contains("[SL PRE-DRAIN] slot=5 pending=2"));
  EXPECT_TRUE(log.contains("[SL DRAIN] slot=5 pending_before=2 drained=2"));
  // Nothing pending and nothing drained: no warning.
  log.clear();
  EXPECT_TRUE(drain_fabric_for_slot(f.get(), 10, "parent", 5).empty());
  EXPECT_FALSE(log.contains("SL "));
}

TEST_F(StreamlineTest, ShardDrainLogsOnlyWhenItTookSomething) {
  auto f = small_fabric();
  admit(*f, plain_tx("a"));
  CapturedLog log;
  std::size_t total = 0;
  for (std::uint16_t s = 0; s < f->shard_count; ++s) {
    for (const auto& g : drain_fabric_shard(f.get(), s, 10, "parent", 5)) total += g.txs.size();
  }
  EXPECT_EQ(total, 1u);
  EXPECT_EQ(log.count("[SL DRAIN SHARD]"), 1u);
}

}  // namespace
}  // namespace velta::tx_fabric::test
