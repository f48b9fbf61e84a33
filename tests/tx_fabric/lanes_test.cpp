#include "tx_fabric/lanes.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>

#include "support.hpp"
#include "tx_fabric/conflict.hpp"
#include "util/clock.hpp"

namespace velta::tx_fabric {
namespace {

using namespace test;
using namespace std::chrono_literals;

FabricEntry entry(std::string from, std::uint8_t cls, double score, std::uint64_t seq,
                  FabricLane lane = FabricLane::Payment) {
  FabricEntry e;
  e.tx = plain_tx(std::move(from), seq);
  e.access = build_account_access(e.tx);
  e.priority_class = cls;
  e.score = score;
  e.seq = seq;
  e.lane = lane;
  return e;
}

TEST(LaneQueue, CapacityTwoEvictsTheLowestOnlyForAHigherKey) {
  auto claims = std::make_shared<ClaimTable>();
  LaneQueue lane(FabricLane::Payment, 2, 100, claims);
  FabricEntry five = entry("a", 0, 5, 1);
  ASSERT_EQ(claims->claim_reserve(five.tx.tx_hash, 10, 99).outcome, ClaimOutcome::Reserved);
  ASSERT_TRUE(lane.lane_insert(FabricEntry(five)));
  ASSERT_TRUE(lane.lane_insert(entry("b", 0, 7, 2)));
  FabricEntry low = entry("c", 0, 5, 3);
  const FabricEntry low_copy = low;
  auto refused = lane.lane_insert(std::move(low));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "lane Payment full, incoming tx has lower priority");
  // The caller undoes its bookkeeping with the refused entry, which must be left whole.
  EXPECT_EQ(low.tx.tx_hash, low_copy.tx.tx_hash);
  EXPECT_EQ(low.access.writes, low_copy.access.writes);
  auto accepted = lane.lane_insert(entry("d", 0, 6, 4));
  ASSERT_TRUE(accepted) << accepted.error();
  ASSERT_TRUE(accepted->has_value());
  EXPECT_EQ((*accepted)->score, 5.0);
  EXPECT_FALSE(claims->contains(five.tx.tx_hash));
  EXPECT_FALSE(lane.lane_contains_signature(five.tx.signature));
  EXPECT_EQ(lane.sender_count("a"), 0u);
  EXPECT_EQ(lane.size(), 2u);
}

TEST(LaneQueue, PerSenderCapIsPerLane) {
  LaneSet set(kDefaultLaneCapacities, 2, std::make_shared<ClaimTable>(), std::make_shared<ClaimTable>());
  ASSERT_TRUE(set.lane(FabricLane::Payment).lane_insert(entry("s", 0, 1, 1)));
  ASSERT_TRUE(set.lane(FabricLane::Payment).lane_insert(entry("s", 0, 1, 2)));
  auto third = set.lane(FabricLane::Payment).lane_insert(entry("s", 0, 1, 3));
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), "sender s exceeds per-sender cap 2 in lane Payment");
  EXPECT_TRUE(set.lane(FabricLane::Contract).lane_insert(entry("s", 0, 1, 4, FabricLane::Contract)));
}

TEST(LaneQueue, PopReadyTakesBestFirstAndKeepsTheRest) {
  LaneQueue lane(FabricLane::Payment, 10, 100, std::make_shared<ClaimTable>());
  ASSERT_TRUE(lane.lane_insert(entry("a", 0, 9, 1)));
  ASSERT_TRUE(lane.lane_insert(entry("b", 1, 1, 2)));
  ASSERT_TRUE(lane.lane_insert(entry("c", 0, 9, 3)));
  auto taken = lane.lane_pop_ready(2, [](const FabricEntry& e) { return e.tx.from != "b"; });
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].tx.from, "a");  // equal keys: the older first
  EXPECT_EQ(taken[1].tx.from, "c");
  EXPECT_EQ(lane.size(), 1u);
}

TEST(Drain, SharesAndQuotas) {
  EXPECT_EQ(drain_shares(10, 4), (std::vector<std::uint64_t>{2, 2, 3, 3}));
  EXPECT_EQ(drain_shares(3, 4), (std::vector<std::uint64_t>{1, 1, 1}));
  EXPECT_EQ(lane_quotas(10), (std::array<std::uint64_t, kLaneCount>{1, 1, 1, 3, 4, 2}));
  EXPECT_EQ(lane_quotas(100), (std::array<std::uint64_t, kLaneCount>{10, 10, 5, 30, 40, 15}));
  EXPECT_EQ(lane_quotas(1), (std::array<std::uint64_t, kLaneCount>{1, 1, 1, 1, 1, 1}));
}

class DrainTest : public ::testing::Test {
 protected:
  DrainTest() : clock_guard(clock) { clock.set_unix_millis(1'700'000'000'000); }
  void admit(TxFabric& f, transaction::Transaction tx) {
    auto r = fabric_admit_transaction(f, std::move(tx), kAnchorSlot, true, false);
    ASSERT_TRUE(r) << r.error().text;
  }
  util::FakeWallClock clock;
  util::ScopedWallClock clock_guard;
};

TEST_F(DrainTest, EmptyLanesStillFormMicrobatches) {
  auto f = small_fabric();
  EXPECT_TRUE(fabric_drain_microbatches(*f, 4, {}, 5).empty());
  EXPECT_EQ(f->counters.total_microbatches_built.load(), 32u);
  EXPECT_TRUE(fabric_drain_microbatches(*f, 3, {}, 5).empty());
  EXPECT_EQ(f->counters.total_microbatches_built.load(), 32u + 24u);
}

TEST_F(DrainTest, AdmissionsInProgressBlockTheDrain) {
  auto f = small_fabric();
  admit(*f, plain_tx("a"));
  fabric_enter_admission(*f);
  EXPECT_TRUE(fabric_drain_microbatches(*f, 10, {}, 5).empty());
  EXPECT_EQ(f->counters.total_microbatches_built.load(), 32u);
  fabric_leave_admission(*f);
  fabric_leave_admission(*f);  // saturates at 0
  EXPECT_EQ(fabric_drain_microbatches(*f, 10, {}, 5).size(), 1u);
}

TEST_F(DrainTest, SettleTimeAfterTheLastSubmission) {
  // "a" is admitted, "b" still in flight, both at the anchor slot. An admitted entry waits for a
  // quiet settle time after the last submission, or (as steady submissions never leave one) until
  // it was admitted more than two slots ago; an in-flight one waits for the latter alone.
  struct Case {
    std::uint64_t slot;
    std::uint64_t quiet_us;
    std::string ready;
  };
  const std::uint64_t now_us = 1'700'000'000'000ull * 1000;
  for (const Case& c : std::vector<Case>{{kAnchorSlot + 2, 10'000, ""},
                                         {kAnchorSlot + 2, 20'000, "a"},
                                         {kAnchorSlot + 3, 10'000, "ab"},
                                         {kAnchorSlot + 3, 20'000, "ab"}}) {
    auto f = small_fabric();
    transaction::Transaction settled = plain_tx("a");
    transaction::Transaction in_flight = plain_tx("b");
    admit(*f, settled);
    admit(*f, in_flight);
    fabric_inflight_insert(*f, transaction::canonical_tx_hash(in_flight));
    f->last_submit_us.store(now_us - c.quiet_us);
    std::string ready;
    for (const auto& e : fabric_drain_microbatches(*f, 10, {}, c.slot)) ready += e.tx.from;
    std::sort(ready.begin(), ready.end());
    EXPECT_EQ(ready, c.ready) << "slot +" << c.slot - kAnchorSlot << ", quiet " << c.quiet_us << " us";
    if (!ready.empty()) {
      EXPECT_EQ(f->counters.total_scheduled.load(), ready.size());
      EXPECT_EQ(f->receipts.receipt_get(transaction::canonical_tx_hash(settled))->kind,
                ready.find('a') != std::string::npos ? TxStatusKind::Scheduled : TxStatusKind::Pending);
    }
  }
}

TEST_F(DrainTest, OrderSystemFirstThenDeterministicTies) {
  auto drain_order = [&](std::string_view seed_key, std::uint64_t slot) {
    auto f = small_fabric();
    transaction::Transaction vote = plain_tx("v", 1, 1'000'000, transaction::TransactionType::Vote);
    vote.compute_units = 1'000'000;  // score 1,000,001
    admit(*f, vote);
    transaction::Transaction rich = plain_tx("rich", 1, 1'000'000);
    rich.priority_fee = 50'000;
    rich.compute_units = 1;  // score 1,200,000, above the vote's
    admit(*f, rich);
    for (int i = 0; i < 6; ++i) admit(*f, plain_tx("p" + std::to_string(i), 1, 5'000));
    std::vector<std::string> order;
    ByteView key(reinterpret_cast<const std::uint8_t*>(seed_key.data()), seed_key.size());
    for (const auto& e : fabric_drain_microbatches(*f, 100, key, slot)) order.push_back(e.tx.from);
    return order;
  };
  auto first = drain_order("leader", 77);
  ASSERT_EQ(first.size(), 8u);
  EXPECT_EQ(first[0], "v");
  EXPECT_EQ(first[1], "rich");
  EXPECT_EQ(drain_order("leader", 77), first);
}

// A wall clock whose every reading counts as an admission of the pipeline.
class AdmittingClock final : public util::WallClock {
 public:
  explicit AdmittingClock(TxFabric& f) : f_(f) {}
  time_point now() const override {
    f_.ingress_generation.fetch_add(1);
    return time_point(std::chrono::hours(500'000));
  }

 private:
  TxFabric& f_;
};

TEST_F(DrainTest, AdmissionDuringAConflictGroupDrainReturnsTheTransactions) {
  auto f = small_fabric();
  admit(*f, plain_tx("a"));
  admit(*f, plain_tx("b"));
  f->last_submit_us.store(1);  // readiness reads the clock
  {
    AdmittingClock admitting(*f);
    util::ScopedWallClock during(admitting);
    EXPECT_TRUE(fabric_drain_conflict_groups(*f, 10, {}, 5).empty());
  }
  EXPECT_EQ(fabric_pending_total(*f), 2u);
  auto groups = fabric_drain_conflict_groups(*f, 10, {}, 5);
  ASSERT_EQ(groups.size(), 2u);  // both write the one recipient
  EXPECT_EQ(groups[0].txs.size() + groups[1].txs.size(), 2u);
}

FabricEntry access_entry(std::vector<std::string> reads, std::vector<std::string> writes, std::string tag) {
  FabricEntry e;
  e.tx.from = std::move(tag);
  e.access.reads = std::move(reads);
  e.access.writes = std::move(writes);
  return e;
}

std::vector<std::vector<std::string>> grouped(std::vector<FabricEntry> entries) {
  std::vector<std::vector<std::string>> out;
  for (const auto& g : build_conflict_sets(std::move(entries))) {
    EXPECT_EQ(g.index, out.size());
    out.emplace_back();
    for (const auto& tx : g.txs) out.back().push_back(tx.from);
  }
  return out;
}

TEST(ConflictSets, Examples) {
  using G = std::vector<std::vector<std::string>>;
  EXPECT_TRUE(grouped({}).empty());
  EXPECT_EQ(grouped({access_entry({}, {"S", "R1"}, "t1"), access_entry({}, {"S", "R2"}, "t2")}), (G{{"t1"}, {"t2"}}));
  EXPECT_EQ(grouped({access_entry({}, {"S1", "R1"}, "t1"), access_entry({}, {"S2", "R2"}, "t2")}), (G{{"t1", "t2"}}));
  EXPECT_EQ(grouped({access_entry({}, {"S0", "X"}, "transfer"), access_entry({"X"}, {"S1"}, "call1"),
                     access_entry({"X"}, {"S2"}, "call2")}),
            (G{{"transfer"}, {"call1", "call2"}}));
  EXPECT_EQ(grouped({access_entry({}, {"K"}, "a"), access_entry({}, {"K"}, "b"), access_entry({}, {"K"}, "c"),
                     access_entry({}, {"Z"}, "d"), access_entry({}, {}, "e")}),
            (G{{"a", "d", "e"}, {"b"}, {"c"}}));
}

}  // namespace
}  // namespace velta::tx_fabric
