#include "blockchain/orphan_pool.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "blockchain/stored_block.hpp"
#include "orphan_support.hpp"
#include "util/clock.hpp"

namespace velta::blockchain {
namespace {

using namespace std::chrono_literals;

using test::orphan_block;

class OrphanPoolTest : public ::testing::Test {
 protected:
  util::FakeMonotonicClock clock{util::MonotonicClock::time_point(1000s)};
  util::ScopedMonotonicClock scoped{clock};
};

TEST_F(OrphanPoolTest, InsertDrainAndCounters) {
  OrphanPool pool;
  EXPECT_TRUE(pool.insert_orphan(orphan_block("c12", "p", 12, 20), "intake"));
  EXPECT_TRUE(pool.insert_orphan(orphan_block("c11", "p", 11, 19), std::nullopt));
  EXPECT_FALSE(pool.insert_orphan(orphan_block("c11", "p", 11, 19), std::nullopt));
  EXPECT_EQ(pool.stats().count, 2u);
  EXPECT_EQ(pool.stats().pending_parents, 1u);
  EXPECT_TRUE(pool.drain_children("unknown").empty());
  const auto drained = pool.drain_children("p");
  ASSERT_EQ(drained.size(), 2u);
  EXPECT_EQ(drained[0].hash, "c11");
  EXPECT_EQ(drained[1].hash, "c12");
  const OrphanPoolStats s = pool.stats();
  EXPECT_EQ(s.count, 0u);
  EXPECT_EQ(s.pending_parents, 0u);
  EXPECT_EQ(s.inserted, 2u);
  EXPECT_EQ(s.drained, 2u);
  EXPECT_FALSE(pool.contains("c11"));
  EXPECT_EQ(pool.held_bytes(), 0u);
}

TEST_F(OrphanPoolTest, CapacityEvictsTheOldestArrival) {
  OrphanPool pool(3);
  pool.insert_orphan(orphan_block("a", "p1", 1, 1), std::nullopt);
  clock.advance(1s);
  pool.insert_orphan(orphan_block("b", "p2", 1, 1), std::nullopt);
  pool.insert_orphan(orphan_block("c", "p2", 2, 2), std::nullopt);
  clock.advance(1s);
  EXPECT_TRUE(pool.insert_orphan(orphan_block("d", "p3", 1, 1), std::nullopt));
  EXPECT_EQ(pool.stats().count, 3u);
  EXPECT_EQ(pool.stats().evicted, 1u);
  EXPECT_FALSE(pool.contains("a"));
  EXPECT_EQ(pool.stats().pending_parents, 2u);
}

TEST_F(OrphanPoolTest, ByteCapEvictsOldestUntilTheBlockFits) {
  const std::uint64_t size = encode_compact_stored_block(orphan_block("a", "p", 1, 1))->size();
  OrphanPool pool(OrphanPool::kCapacity, 2 * size);
  EXPECT_TRUE(pool.insert_orphan(orphan_block("a", "p", 1, 1), std::nullopt));
  clock.advance(1s);
  EXPECT_TRUE(pool.insert_orphan(orphan_block("b", "p", 1, 1), std::nullopt));
  EXPECT_EQ(pool.held_bytes(), 2 * size);
  clock.advance(1s);
  EXPECT_TRUE(pool.insert_orphan(orphan_block("c", "q", 1, 1), std::nullopt));
  EXPECT_FALSE(pool.contains("a"));
  EXPECT_TRUE(pool.contains("b"));
  EXPECT_EQ(pool.held_bytes(), 2 * size);
  EXPECT_EQ(pool.stats().evicted, 1u);

  // Nothing arrived before this instant: the block cannot make room and is refused.
  OrphanPool tight(OrphanPool::kCapacity, size);
  EXPECT_TRUE(tight.insert_orphan(orphan_block("x", "p", 1, 1), std::nullopt));
  EXPECT_FALSE(tight.insert_orphan(orphan_block("y", "p", 1, 1), std::nullopt));
  EXPECT_TRUE(tight.contains("x"));
  EXPECT_FALSE(tight.contains("y"));
}

TEST_F(OrphanPoolTest, ExpiryAndSlotCutoff) {
  OrphanPool pool;
  pool.insert_orphan(orphan_block("old", "p", 1, 99), std::nullopt);
  clock.advance(1s);
  pool.insert_orphan(orphan_block("young", "q", 1, 100), std::nullopt);
  clock.advance(300s);  // old: 301 s, young: 300 s
  EXPECT_EQ(pool.evict_expired(), 1u);
  EXPECT_FALSE(pool.contains("old"));
  EXPECT_TRUE(pool.contains("young"));
  pool.insert_orphan(orphan_block("low", "r", 1, 99), std::nullopt);
  EXPECT_EQ(pool.evict_below_slot(100), 1u);
  EXPECT_TRUE(pool.contains("young"));
  EXPECT_EQ(pool.stats().evicted, 2u);
  EXPECT_EQ(pool.stats().pending_parents, 1u);
}

TEST_F(OrphanPoolTest, RequestBackoff) {
  OrphanPool pool;
  EXPECT_FALSE(pool.parent_request_due("p"));
  EXPECT_EQ(pool.mark_parent_requested("p"), std::nullopt);
  pool.insert_orphan(orphan_block("a", "p", 1, 1), std::nullopt);
  EXPECT_TRUE(pool.parent_request_due("p"));  // never requested
  EXPECT_EQ(pool.mark_parent_requested("p"), 1u);
  clock.advance(5s);
  EXPECT_FALSE(pool.parent_request_due("p"));  // one attempt: 6 s
  clock.advance(1s);
  EXPECT_TRUE(pool.parent_request_due("p"));
  for (int i = 0; i < 6; ++i) pool.mark_parent_requested("p");  // seven attempts
  clock.advance(191s);
  EXPECT_FALSE(pool.parent_request_due("p"));
  clock.advance(1s);
  EXPECT_TRUE(pool.parent_request_due("p"));
}

TEST_F(OrphanPoolTest, RetryOrderPrefersTheLowestWaitingSlot) {
  OrphanPool pool;
  pool.insert_orphan(orphan_block("early", "first", 1, 50), std::nullopt);
  clock.advance(1s);
  pool.insert_orphan(orphan_block("late", "second", 1, 10), std::nullopt);
  clock.advance(1s);
  pool.insert_orphan(orphan_block("later", "third", 1, 50), std::nullopt);
  EXPECT_EQ(pool.parents_for_retry(64), (std::vector<std::string>{"second", "first", "third"}));
  EXPECT_EQ(pool.parents_for_retry(1), (std::vector<std::string>{"second"}));
}

TEST(OrphanPoolConcurrency, CountersMatchTheMapsAfterRacingInsertsAndDrains) {
  OrphanPool pool(OrphanPool::kCapacity, OrphanPool::kByteCap);
  std::atomic<bool> inserting{true};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&pool, w] {
      for (int i = 0; i < 500; ++i) {
        pool.insert_orphan(orphan_block(std::to_string(w) + "-" + std::to_string(i), "p" + std::to_string(i % 10), 1),
                           std::nullopt);
      }
    });
  }
  std::uint64_t drained = 0;
  std::thread drainer([&] {
    while (inserting.load()) {
      for (int p = 0; p < 10; ++p) drained += pool.drain_children("p" + std::to_string(p)).size();
    }
  });
  for (auto& t : writers) t.join();
  inserting.store(false);
  drainer.join();
  for (int p = 0; p < 10; ++p) drained += pool.drain_children("p" + std::to_string(p)).size();
  const OrphanPoolStats s = pool.stats();
  EXPECT_EQ(s.inserted, 2000u);
  EXPECT_EQ(drained, 2000u);
  EXPECT_EQ(s.count, 0u);
  EXPECT_EQ(s.pending_parents, 0u);
  EXPECT_EQ(pool.held_bytes(), 0u);
}

}  // namespace
}  // namespace velta::blockchain
