#include "tx_fabric/leader_forward.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "runtime/testing.hpp"
#include "support.hpp"
#include "tx_fabric/forwarding.hpp"

namespace velta::tx_fabric {
namespace {

using transaction::Transaction;

Hash32 lf_id(std::uint8_t n) {
  Hash32 h{};
  h.fill(n);
  return h;
}

Hash32 lf_hash(std::uint32_t n, std::uint8_t shard = 0) {
  Hash32 h{};
  h[0] = shard;
  std::memcpy(h.data() + 8, &n, sizeof n);
  return h;
}

PreValidatedTx lf_record(std::uint32_t n, std::uint64_t fee = 5'000) {
  PreValidatedTx r;
  r.tx_hash = lf_hash(n, static_cast<std::uint8_t>(n & 0x3F));
  r.fee = fee;
  return r;
}

struct EngineRig {
  boost::asio::io_context ctx;
  std::vector<std::pair<std::string, Bytes>> sent;
  LeaderForward engine{lf_id(1), ctx.get_executor(), links()};

  LeaderForwardLinks links() {
    LeaderForwardLinks l;
    l.send_uni = [this](std::string leader, Bytes frame, std::optional<std::chrono::milliseconds>,
                        std::optional<std::chrono::milliseconds>) -> runtime::Task<bool> {
      sent.emplace_back(std::move(leader), std::move(frame));
      co_return true;
    };
    return l;
  }
};

TEST(SeenRing, TheOldestHashIsForgottenAfterCapacityNewerOnes) {
  ForwardedSet set;
  EXPECT_TRUE(set.mark(lf_hash(0)));
  EXPECT_FALSE(set.mark(lf_hash(0)));
  EXPECT_EQ(set.duplicate_hits(), 1u);
  for (std::uint32_t i = 1; i < kSeenRingCapacity; ++i) ASSERT_TRUE(set.mark(lf_hash(i)));
  EXPECT_FALSE(set.mark(lf_hash(0)));  // still remembered: the shard holds exactly its capacity
  EXPECT_TRUE(set.mark(lf_hash(kSeenRingCapacity)));  // evicts hash 0
  EXPECT_TRUE(set.mark(lf_hash(0)));
  EXPECT_TRUE(set.mark(lf_hash(1, 1)));  // another shard is independent
}

TEST(UpcomingLeaders, DistinctLeadersInSlotOrderAtMostFive) {
  LeaderSchedule seven;
  for (std::uint8_t i = 0; i < 7; ++i) seven[100 + i] = lf_id(10 + i);
  seven[99] = lf_id(99);  // before the first slot: ignored
  EXPECT_EQ(upcoming_leaders(seven, 100), (std::vector<Hash32>{lf_id(10), lf_id(11), lf_id(12), lf_id(13), lf_id(14)}));
  LeaderSchedule one;
  for (std::uint64_t s = 10; s <= 21; ++s) one[s] = lf_id(3);
  one[22] = lf_id(4);
  EXPECT_EQ(upcoming_leaders(one, 10), (std::vector<Hash32>{lf_id(3), lf_id(4)}));
  EXPECT_TRUE(upcoming_leaders({}, 0).empty());
}

TEST(ForwardPriority, FeeBoundaries) {
  const struct {
    std::uint64_t fee;
    ForwardPriority priority;
  } cases[] = {{1999, ForwardPriority::Standard}, {2000, ForwardPriority::Elevated}, {4999, ForwardPriority::Elevated},
               {5000, ForwardPriority::High},     {9999, ForwardPriority::High},     {10000, ForwardPriority::Critical}};
  for (const auto& c : cases) EXPECT_EQ(forward_priority_for_fee(c.fee), c.priority) << c.fee;
}

TEST(LeaderForwardEngine, ForwardsToRemoteLeadersOnceAndHoldsItsOwnSlot) {
  EngineRig rig;
  LeaderSchedule schedule;
  schedule[0] = lf_id(1);
  schedule[1] = lf_id(2);
  schedule[2] = lf_id(3);
  rig.engine.update_schedule(schedule);
  EXPECT_TRUE(rig.engine.is_leader());
  auto first = rig.engine.forward(lf_record(7, 12'000));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 3u);
  rig.ctx.run();
  ASSERT_EQ(rig.sent.size(), 2u);
  EXPECT_EQ(rig.sent[0].first, util::base58_encode(lf_id(2)));
  EXPECT_EQ(rig.sent[1].first, util::base58_encode(lf_id(3)));
  EXPECT_EQ(std::string(rig.sent[0].second.begin(), rig.sent[0].second.begin() + 4), "FWTX");
  EXPECT_EQ(rig.engine.slot_queue_count(1), std::optional<std::uint64_t>(1));
  auto again = rig.engine.forward(lf_record(7));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Duplicate transaction");
  const auto stats = rig.engine.stats();
  EXPECT_EQ(stats.forwards, 1u);
  EXPECT_EQ(stats.duplicates, 1u);
  EXPECT_EQ(stats.extra_leaders, 2u);
  EXPECT_EQ(stats.queued, 1u);
  EXPECT_EQ(stats.per_priority[3], 1u);
  EXPECT_EQ(rig.engine.forwarded_at_size(), 1u);

  EngineRig empty;
  auto none = empty.engine.forward(lf_record(1));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
}

TEST(LeaderForwardEngine, TheFiftyThousandFirstHeldRecordIsRefused) {
  EngineRig rig;
  for (std::uint32_t i = 0; i < kSlotQueueCapacity; ++i) {
    PreValidatedTx r = lf_record(i);
    r.tx_hash = lf_hash(i / 64, static_cast<std::uint8_t>(i % 64));
    r.target_slot = 5;
    rig.engine.hold_for_slot(std::move(r));
  }
  PreValidatedTx last = lf_record(0);
  last.tx_hash = lf_hash(999'999, 3);
  last.target_slot = 5;
  rig.engine.hold_for_slot(last);
  EXPECT_EQ(rig.engine.slot_queue_count(5), std::optional<std::uint64_t>(kSlotQueueCapacity));
  EXPECT_EQ(rig.engine.stats().queue_overflow, 1u);
  rig.engine.hold_for_slot(last);  // already recorded: dropped
  EXPECT_EQ(rig.engine.stats().queue_overflow, 1u);
  EXPECT_EQ(rig.engine.duplicate_hits(), 1u);
}

TEST(LeaderForwardEngine, SlotQueuesAreTrimmedTenSlotsBehind) {
  const struct {
    std::uint64_t slot;
    bool kept;
  } cases[] = {{110, true}, {111, false}};
  for (const auto& c : cases) {
    EngineRig rig;
    PreValidatedTx r = lf_record(1);
    r.target_slot = 100;
    rig.engine.hold_for_slot(r);
    rig.engine.store_slot(c.slot);
    EXPECT_EQ(rig.engine.slot_queue_count(100).has_value(), c.kept) << c.slot;
  }
  EngineRig low;
  PreValidatedTx r = lf_record(1);
  r.target_slot = 0;
  low.engine.hold_for_slot(r);
  low.engine.store_slot(5);
  EXPECT_TRUE(low.engine.slot_queue_count(0).has_value());
  // A slot that does not advance runs no slot step.
  low.engine.store_slot(3);
  EXPECT_EQ(low.engine.current_slot(), 3u);
}

TEST(LeaderForwardEngine, LatencyWindowDropsTheOldestHalfPastTenThousand) {
  EngineRig rig;
  for (int i = 0; i < 10'001; ++i) rig.engine.record_forward_latency(static_cast<double>(i));
  EXPECT_EQ(rig.engine.latency_window_size(), 5'001u);
  // The values 5000..10000 remain: their mean is 7500.
  EXPECT_DOUBLE_EQ(rig.engine.stats().avg_latency_us, 7'500.0);
  rig.engine.set_forwarded_at_for_test(lf_hash(1), std::chrono::steady_clock::now());
  rig.engine.record_forward_finalized(lf_hash(1));
  EXPECT_EQ(rig.engine.latency_window_size(), 5'002u);
  rig.engine.record_forward_finalized(lf_hash(1));  // gone: nothing
  EXPECT_EQ(rig.engine.latency_window_size(), 5'002u);
}

TEST(LeaderForwardEngine, AScheduleWithoutTheCurrentSlotClearsTheLeaderFlag) {
  EngineRig rig;
  rig.engine.update_schedule({{0, lf_id(1)}});
  EXPECT_TRUE(rig.engine.is_leader());
  rig.engine.update_schedule({{1, lf_id(1)}});
  EXPECT_FALSE(rig.engine.is_leader());
}

TEST(LeaderForwardFrames, GoldenFwtxFrameSize) {
  Transaction tx = test::signed_transfer(1);
  PreValidatedTx r = forward_record(tx);
  r.tx_data = Bytes(300, 0xaa);
  r.read_set = {lf_id(1), lf_id(2)};
  r.write_set = {lf_id(3)};
  EXPECT_EQ(encode_forward_frame(r).size(), 621u);
  const Hash32 key = account_key_32("0x" + std::string(40, 'f'));
  for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(key[i], 0) << i;
  for (std::size_t i = 12; i < 32; ++i) EXPECT_EQ(key[i], 0xff) << i;
  EXPECT_EQ(account_key_32("0OIl"), Hash32{});
}

TEST(LeaderForwardFrames, BatchTimeoutSetting) {
  const struct {
    std::optional<std::string> text;
    long ms;
  } cases[] = {{std::nullopt, 1000}, {"50", 100}, {"20000", 10000}, {"+300", 300}, {" 300", 1000}, {"abc", 1000}};
  for (const auto& c : cases) EXPECT_EQ(leader_batch_forward_timeout(c.text).count(), c.ms);
}

}  // namespace
}  // namespace velta::tx_fabric
