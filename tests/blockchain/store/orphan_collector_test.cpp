#include "blockchain/store/orphan_collector.hpp"

#include <chrono>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "../orphan_support.hpp"
#include "blockchain/store/block_requests.hpp"
#include "metrics/metrics.hpp"
#include "runtime/testing.hpp"
#include "testing/captured_log.hpp"
#include "util/clock.hpp"

namespace velta::blockchain {
namespace {

using namespace std::chrono_literals;
using test_support::CapturedLog;

Block child(std::string hash, std::string parent, std::uint64_t index, std::uint64_t slot = 10) {
  return test::orphan_block(std::move(hash), std::move(parent), index, slot);
}

class OrphanCollectorTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_block_request_marks_for_testing(); }
  void TearDown() override {
    set_block_request_sender({});
    clear_block_request_marks_for_testing();
    clear_stored_block_notifier_for_testing();
  }

  // Hooks that record replays (failing those whose hash is in `fail`) and parent requests.
  OrphanCollectorHooks recording_hooks(bool node_state = true) {
    OrphanCollectorHooks hooks;
    hooks.node_state_ready = [node_state] { return node_state; };
    hooks.replay = [this](Block b, std::string source) -> runtime::Task<Status> {
      replayed.emplace_back(b.hash, source);
      if (fail.contains(b.hash)) co_return Err(std::string("parent still missing"));
      co_return Status{};
    };
    hooks.ancient_cutoff = [this] { return cutoff; };
    hooks.request_parent = [this](std::string parent) -> runtime::Task<bool> {
      requested.push_back(parent);
      co_return true;
    };
    return hooks;
  }

  util::FakeMonotonicClock clock{util::MonotonicClock::time_point(5000s)};
  util::ScopedMonotonicClock scoped{clock};
  OrphanPool pool;
  std::vector<std::pair<std::string, std::string>> replayed;
  std::vector<std::string> requested;
  std::set<std::string> fail;
  std::optional<std::uint64_t> cutoff;
};

TEST_F(OrphanCollectorTest, StoredParentReplaysChildrenInHeightOrder) {
  pool.insert_orphan(child("c7", "p", 7), std::nullopt);
  pool.insert_orphan(child("c5", "p", 5), std::nullopt);
  pool.insert_orphan(child("c6", "p", 6), std::nullopt);
  fail = {"c6"};
  CapturedLog log;
  runtime::run_to_completion(orphan_gc_on_stored(pool, "p", recording_hooks()));
  ASSERT_EQ(replayed.size(), 3u);
  EXPECT_EQ(replayed[0], (std::pair<std::string, std::string>{"c5", "orphan-pool"}));
  EXPECT_EQ(replayed[1].first, "c6");
  EXPECT_EQ(replayed[2].first, "c7");
  EXPECT_TRUE(log.contains("[ORPHAN] Draining 3 orphan children of parent p"));
  EXPECT_TRUE(log.contains("[ORPHAN] Replayed orphan child #5 (c5)"));
  EXPECT_TRUE(log.contains("[ORPHAN] Failed to replay orphan child #6 (c6): parent still missing"));
  EXPECT_TRUE(pool.contains("c6"));  // put back
  EXPECT_EQ(pool.stats().count, 1u);

  log.clear();
  runtime::run_to_completion(orphan_gc_on_stored(pool, "nothing-waits", recording_hooks()));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(OrphanCollectorTest, WithoutNodeStateChildrenGoBack) {
  pool.insert_orphan(child("a", "p", 1), std::nullopt);
  pool.insert_orphan(child("b", "p", 2), std::nullopt);
  CapturedLog log;
  runtime::run_to_completion(orphan_gc_on_stored(pool, "p", recording_hooks(false)));
  EXPECT_TRUE(replayed.empty());
  EXPECT_TRUE(log.contains("[ORPHAN] NodeState not initialized — re-inserting 2 orphans"));
  EXPECT_EQ(pool.stats().count, 2u);
  EXPECT_TRUE(pool.contains("a") && pool.contains("b"));
}

TEST_F(OrphanCollectorTest, TickEvictsRequestsDueParentsAndReports) {
  pool.insert_orphan(child("old", "p-old", 1, 500), std::nullopt);
  clock.advance(301s);
  pool.insert_orphan(child("low", "p-low", 1, 99), std::nullopt);
  pool.insert_orphan(child("b", "p-b", 1, 300), std::nullopt);
  pool.insert_orphan(child("a", "p-a", 1, 200), std::nullopt);
  pool.mark_parent_requested("p-b");  // not due for 6 s
  cutoff = 100;
  CapturedLog log;
  runtime::run_to_completion(orphan_gc_tick(pool, recording_hooks()));
  EXPECT_TRUE(log.contains("[ORPHAN] Evicted 1 expired orphans"));
  EXPECT_TRUE(log.contains("[ORPHAN] Evicted 1 ancient orphans below finality cutoff 100"));
  EXPECT_EQ(requested, (std::vector<std::string>{"p-a"}));
  EXPECT_TRUE(log.contains("[ORPHAN POOL] count=2, pending_parents=2, inserted=4, drained=0, evicted=2"));

  OrphanPool empty;
  log.clear();
  runtime::run_to_completion(orphan_gc_tick(empty, recording_hooks()));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(OrphanCollectorTest, ParentRequestDedupAndBackoff) {
  pool.insert_orphan(child("c", "parent", 1), std::nullopt);
  CapturedLog log;
  EXPECT_FALSE(runtime::run_to_completion(request_missing_parent(pool, "parent")));
  EXPECT_TRUE(log.contains("[ORPHAN] Gossip network not ready, can't request parent"));

  std::vector<std::string> sent;
  set_block_request_sender([&](std::string hash) -> runtime::Task<Status> {
    sent.push_back(hash);
    co_return Status{};
  });
  const auto before = metrics::metric_cells().orphan_parents_requested_total.load();
  EXPECT_TRUE(runtime::run_to_completion(request_missing_parent(pool, "parent")));
  EXPECT_TRUE(log.contains("[ORPHAN] Sent BlockRequest for missing parent parent"));
  EXPECT_EQ(metrics::metric_cells().orphan_parents_requested_total.load(), before + 1);
  EXPECT_FALSE(pool.parent_request_due("parent"));  // back-off advanced

  clock.advance(1900ms);
  EXPECT_FALSE(runtime::run_to_completion(request_missing_parent(pool, "parent")));
  EXPECT_TRUE(log.contains("[ORPHAN] Skipping parent request for parent (deduped/in-flight)"));
  clock.advance(100ms);
  EXPECT_TRUE(runtime::run_to_completion(request_missing_parent(pool, "parent")));
  EXPECT_EQ(sent.size(), 2u);

  set_block_request_sender([](std::string) -> runtime::Task<Status> { co_return Err(std::string("no peers")); });
  clock.advance(2s);
  EXPECT_FALSE(runtime::run_to_completion(request_missing_parent(pool, "parent")));
  EXPECT_TRUE(log.contains("[ORPHAN] Failed to send BlockRequest for parent parent: no peers"));
}

TEST_F(OrphanCollectorTest, CollectorDrainsNotifiedHashesUntilClosed) {
  auto channel = install_stored_block_notifier();
  pool.insert_orphan(child("c", "stored", 1), std::nullopt);
  notify_block_stored("stored");
  notify_block_stored("other");
  channel->close();
  runtime::run_to_completion(orphan_pool_gc(pool, channel, recording_hooks()));
  EXPECT_EQ(replayed.size(), 1u);
  EXPECT_EQ(pool.stats().count, 0u);
}

TEST(AncientCutoff, MarginAndFinality) {
  EXPECT_EQ(ancient_cutoff_for(6000, 5000, 1024), 3976u);
  EXPECT_EQ(ancient_cutoff_for(4000, 5000, 1024), 2976u);
  EXPECT_EQ(ancient_cutoff_for(6000, 5000, 0), std::nullopt);
  EXPECT_EQ(ancient_cutoff_for(6000, 0, 1024), std::nullopt);
  EXPECT_EQ(ancient_cutoff_for(6000, 500, 1024), 0u);
}

}  // namespace
}  // namespace velta::blockchain
