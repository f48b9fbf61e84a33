#include "network/peer_snapshot.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "network/memory_connection.hpp"
#include "registry_fixture.hpp"
#include "network/port_support.hpp"
#include "runtime/task_group.hpp"
#include "runtime/test_clock.hpp"
#include "runtime/testing.hpp"

namespace velta::network {
namespace {

using testing::addr;
using testing::HandClockRegistry;

using namespace std::chrono_literals;

TEST(PeerSnapshot, KeepsRecentConnectedScoredOrSyncedRecords) {
  struct Row {
    const char* name;
    PeerClock::duration age;
    std::int32_t score;
    std::uint64_t best_block;
    bool kept;
  };
  const Row rows[] = {
      {"1,801 s, nothing else", 1801s, 0, 0, false},
      {"1,800 s", 1800s, 0, 0, true},
      {"1,801 s with score 1", 1801s, 1, 0, true},
      {"1,801 s with block 5", 1801s, 0, 5, true},
  };
  for (const auto& row : rows) {
    HandClockRegistry r;
    PeerInfo p("peer", r.t - row.age);
    p.score = row.score;
    p.best_block_index = row.best_block;
    r.add(p);
    const PeerSnapshot snap = collect_peer_snapshot(*r.manager, 1'700'000'000);
    EXPECT_EQ(snap.entries.size(), row.kept ? 1u : 0u) << row.name;
    EXPECT_EQ(snap.peer_count, snap.entries.size()) << row.name;
    EXPECT_EQ(snap.updated_at_secs, 1'700'000'000) << row.name;
  }

  // An open connection keeps an old record whatever its score.
  HandClockRegistry r;
  PeerInfo open("open", r.t - 2h);
  open.quic_state = QuicPeerState{addr("10.0.0.5:9001"), make_memory_connection(), true};
  r.add(open);
  const PeerSnapshot snap = collect_peer_snapshot(*r.manager, 1);
  ASSERT_EQ(snap.entries.size(), 1u);
  EXPECT_EQ(snap.connected_count, 1u);
  EXPECT_EQ(snap.entries[0].last_seen_secs, 7200u);
}

TEST(PeerSnapshot, EntriesCarryDisplayTextsAndStates) {
  HandClockRegistry r;
  PeerInfo closed("closed", r.t - 10s);
  closed.quic_addr = addr("10.0.0.5:9001");
  closed.udp_addr = addr("[::1]:8001");
  closed.quic_state = QuicPeerState{addr("10.0.0.5:9001"), make_memory_connection(), false};
  closed.quic_state->connection->close(1, "gone");
  closed.gossip_state = GossipPeerState{addr("[::1]:8001")};
  closed.advertised_http_port = 8901;
  r.add(closed);
  PeerInfo gossip("gossip", r.t - 50s);
  gossip.score = 10;
  gossip.gossip_state = GossipPeerState{addr("10.0.0.6:8001")};
  r.add(gossip);
  PeerInfo bare("bare", r.t);
  r.add(bare);

  const PeerSnapshot snap = collect_peer_snapshot(*r.manager, 1);
  ASSERT_EQ(snap.entries.size(), 3u);
  EXPECT_EQ(snap.connected_count, 1u);  // the closed connection counts by its recent gossip
  for (const auto& e : snap.entries) {
    if (e.node_id == "closed") {
      EXPECT_EQ(e.address, "10.0.0.5:9001");
      EXPECT_EQ(e.quic_addr, "10.0.0.5:9001");
      EXPECT_EQ(e.udp_addr, "[::1]:8001");
      EXPECT_TRUE(e.has_quic_state && e.has_quic_connection && e.has_gossip_state && e.connected);
      EXPECT_EQ(e.advertised_http_port, 8901);
      EXPECT_EQ(e.last_seen_secs, 10u);
    } else if (e.node_id == "gossip") {
      EXPECT_EQ(e.address, "10.0.0.6:8001");
      EXPECT_FALSE(e.connected);  // heard 50 s ago
      EXPECT_FALSE(e.has_quic_state || e.has_quic_connection);
      EXPECT_EQ(e.score, 10);
    } else {
      EXPECT_EQ(e.address, "unknown");
      EXPECT_FALSE(e.quic_addr || e.udp_addr);
    }
  }
}

TEST(PeerSnapshot, TaskRebuildsEveryHalfSecond) {
  boost::asio::io_context ctx;
  auto clock = std::make_shared<runtime::TestClock>();
  runtime::use_test_clock(ctx, clock);
  auto manager = std::make_shared<PeerManager>(nullptr, nullptr, [clock] { return clock->now(); },
                                               [] { return std::shared_ptr<QuicTransport>(); });
  // The process-wide cache exists once a manager does, empty until the first build.
  auto cache = peer_snapshot_cache();
  ASSERT_TRUE(cache);
  EXPECT_EQ(manager->snapshot_cache(), cache);

  manager->peers().insert_or_assign("a", PeerInfo("a", clock->now()));
  runtime::TaskGroup tasks(ctx.get_executor(), 1);
  ASSERT_TRUE(tasks.try_spawn(peer_snapshot_task(manager)));
  ctx.poll();
  auto read = [&] { return *runtime::run_to_completion(ctx, cache->snapshot.read()); };
  EXPECT_EQ(read().peer_count, 1u);
  EXPECT_GT(read().updated_at_secs, 0);

  manager->peers().insert_or_assign("b", PeerInfo("b", clock->now()));
  runtime::run_to_completion(ctx, clock->advance(499ms));
  ctx.poll();
  EXPECT_EQ(read().peer_count, 1u);
  runtime::run_to_completion(ctx, clock->advance(1ms));
  ctx.poll();
  EXPECT_EQ(read().peer_count, 2u);
  tasks.cancel_all();
  ctx.poll();
}

}  // namespace
}  // namespace velta::network
