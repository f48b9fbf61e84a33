#include "network/gossip_broadcast.hpp"

#include <gtest/gtest.h>

#include "broadcast_fixture.hpp"
#include "network/consensus_queue.hpp"
#include "network/gossip_tunables.hpp"
#include "network/peer_breaker.hpp"
#include "testing/captured_log.hpp"

namespace velta::network {
namespace {

using namespace std::chrono_literals;
using test_support::CapturedLog;
using test_support::ScopedEnv;
using testing::BroadcastWorld;
using testing::gossip_of;
using testing::text_message;
using testing::vote_message;
using Text = std::optional<std::string>;

TEST(GossipBroadcast, TransportsFollowTheKindAndTheUdpSwitch) {
  struct Case {
    Text udp_switch;
    GossipMessageData data;
    int streams;
    std::size_t datagrams;
  };
  const Case cases[] = {
      {std::nullopt, gossip::Ping{}, 0, 1},
      {"no", gossip::Ping{}, 1, 0},
      {std::nullopt, gossip::TextMessage{"hello"}, 1, 0},
      {std::nullopt, gossip::PeerAnnounce{{"a"}}, 0, 1},
      {"no", gossip::PeerAnnounce{{"a"}}, 0, 0},
      {"0", vote_message(3).data, 1, 0},
      {std::nullopt, vote_message(4).data, 1, 1},
  };
  for (const auto& c : cases) {
    BroadcastWorld w;
    ScopedEnv env("VELTA_ALLOW_UDP_GOSSIP", c.udp_switch);
    CapturedLog log;
    auto link = w.add_quic_peer(w.add_validator(2), "10.0.0.2:8001");
    EXPECT_TRUE(w.broadcast(gossip_of(c.data)));
    EXPECT_EQ(link->opened, c.streams) << c.data.index();
    EXPECT_EQ(w.udp.task_targets.size(), c.datagrams) << c.data.index();
    if (c.streams == 0 && c.datagrams == 0) {
      EXPECT_TRUE(log.contains("gossip broadcast: no eligible targets for this payload; skipping"));
    }
  }
}

TEST(GossipBroadcast, VotesReachEveryUdpTargetBeyondTheFanout) {
  BroadcastWorld w;
  for (std::uint8_t i = 0; i < 12; ++i) w.add_udp_peer(w.add_validator(20 + i), "10.0.1." + std::to_string(i) + ":8001");
  w.config->bootstrap_nodes.push_back({"10.0.0.8", 9001, 8001, std::nullopt});
  EXPECT_TRUE(w.broadcast(vote_message(5)));
  EXPECT_EQ(w.udp.task_targets.size(), 13U);
  EXPECT_EQ(w.udp.task_targets.back(), "bootstrap_10.0.0.8_8001");

  EXPECT_TRUE(w.broadcast(text_message("not a vote")));  // QUIC only; no UDP
  w.stale_cache();
  w.udp.task_targets.clear();
  EXPECT_TRUE(w.broadcast(gossip_of(gossip::ValidatorSetSync{})));
  EXPECT_EQ(w.udp.task_targets.size(), 8U);  // the fan-out of 12 candidates
}

TEST(GossipBroadcast, OversizedDatagramsGoOverQuicOnly) {
  BroadcastWorld w;
  CapturedLog log;
  auto link = w.add_quic_peer(w.add_validator(2), "10.0.0.2:8001");
  EXPECT_TRUE(w.broadcast(gossip_of(gossip::ValidatorSetSnapshot{std::string(9000, 'v'), 1, 1})));
  EXPECT_EQ(link->opened, 1);
  EXPECT_TRUE(w.udp.task_targets.empty());
  EXPECT_TRUE(log.contains("[UDP SIZE GATE] ValidatorSetSnapshot payload ("));
  EXPECT_TRUE(log.contains("exceeds UDP limit (8192 bytes) — skipping UDP broadcast to 1 peers. Delivery relies on QUIC."));
}

TEST(GossipBroadcast, PlaceholderEntriesGetUdpButNeverQuic) {
  BroadcastWorld w;
  auto link = w.add_quic_peer("bootstrap_10.0.0.5_9001", "10.0.0.5:8001");
  EXPECT_TRUE(w.broadcast(vote_message(6)));
  EXPECT_EQ(link->opened, 0);
  EXPECT_EQ(w.udp.task_targets, std::vector<std::string>{"bootstrap_10.0.0.5_9001"});
}

TEST(GossipBroadcast, RepeatsWithinTheWindowAreSuppressed) {
  BroadcastWorld w;
  ScopedEnv env("GOSSIP_DEDUPE_TTL_MS", std::nullopt);
  CapturedLog log;
  auto link = w.add_quic_peer(w.add_validator(2));
  auto first = text_message("dedupe-1");
  auto same_data = first;
  same_data.sender = "someone else";
  same_data.ttl = 1;
  same_data.known_peers = {"x"};
  EXPECT_TRUE(w.broadcast(first));
  w.advance(150ms);
  EXPECT_TRUE(w.broadcast(same_data));
  w.advance(150ms);  // 300 ms after the first
  EXPECT_TRUE(w.broadcast(first));
  EXPECT_EQ(link->opened, 1);
  EXPECT_EQ(log.count("[GOSSIP DEDUPE] Suppressing duplicate TextMessage within 300ms window"), 2U);
  w.advance(1ms);
  EXPECT_TRUE(w.broadcast(first));
  EXPECT_EQ(link->opened, 2);

  EXPECT_TRUE(w.broadcast(gossip_of(gossip::Tx{})));
  EXPECT_TRUE(w.broadcast(gossip_of(gossip::Tx{})));
  EXPECT_EQ(link->opened, 4);
}

TEST(GossipBroadcast, TargetsAreCachedForTwoHundredMilliseconds) {
  BroadcastWorld w;
  CapturedLog log;
  auto first = w.add_quic_peer(w.add_validator(2));
  EXPECT_TRUE(w.broadcast(text_message("cache-1")));
  EXPECT_TRUE(log.contains("[QUIC-FIRST] Refreshed cache: QUIC=1 UDP=0 peers=1"));
  auto late = w.add_quic_peer(w.add_validator(3));
  w.advance(50ms);
  EXPECT_TRUE(w.broadcast(text_message("cache-2")));
  EXPECT_TRUE(log.contains("[QUIC-FIRST] Using cached targets (age=50ms): QUIC=1 UDP=0 peers=1"));
  EXPECT_EQ(late->opened, 0);
  w.advance(150ms);
  EXPECT_TRUE(w.broadcast(text_message("cache-3")));
  EXPECT_EQ(late->opened, 1);
  EXPECT_EQ(first->opened, 3);

  // A dead connection back-dates the cache: the next broadcast collects again at once.
  first->open = testing::Step::fail;
  auto gone = w.add_quic_peer(w.add_validator(4));
  EXPECT_TRUE(w.broadcast(text_message("cache-4")));
  EXPECT_EQ(gone->opened, 0);
  w.advance(1ms);
  EXPECT_TRUE(w.broadcast(text_message("cache-5")));
  EXPECT_EQ(gone->opened, 1);
}

TEST(GossipBroadcast, NoEndpointsEndsWithSuccessAndTheRightLine) {
  BroadcastWorld w;
  CapturedLog log;
  w.peers->peers().insert_or_assign("addressless", PeerInfo("addressless", w.clock->now()));
  EXPECT_TRUE(w.broadcast(gossip_of(gossip::Tx{})));
  EXPECT_TRUE(log.contains("[BROADCAST DEBUG] 1 peers in cache, but NONE have QUIC or UDP connections"));
  EXPECT_TRUE(log.contains("[TX BROADCAST FAIL] No QUIC or UDP endpoints for 1 peers"));
}

TEST(GossipBroadcast, OversizedDataFailsToSerialize) {
  BroadcastWorld w;
  auto link = w.add_quic_peer(w.add_validator(2));
  auto result = w.broadcast(gossip_of(gossip::RawJson{std::string(10'000'001, 'x')}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, GossipErrorKind::SerializationFailed);
  EXPECT_EQ(link->opened, 0);
}

TEST(GossipBroadcast, OpenBreakersAreSkipped) {
  BroadcastWorld w;
  const std::string id = w.add_validator(2);
  auto link = w.add_quic_peer(id);
  for (int i = 0; i < 3; ++i) breaker_record_failure(id, w.clock->now());
  EXPECT_TRUE(w.broadcast(text_message("breaker-1")));
  EXPECT_EQ(link->opened, 0);
  w.advance(30s);
  w.stale_cache();
  EXPECT_TRUE(w.broadcast(text_message("breaker-2")));
  EXPECT_EQ(link->opened, 1);
}

TEST(ConsensusQueue, AVoteWithoutAQuicPeerIsQueuedAndFlushedLater) {
  BroadcastWorld w;
  ScopedEnv env("VELTA_ALLOW_UDP_GOSSIP", std::optional<std::string>("0"));
  CapturedLog log;
  w.add_udp_peer(w.add_validator(2), "10.0.0.2:8001");
  EXPECT_TRUE(w.broadcast(vote_message(777001)));
  EXPECT_EQ(runtime::run_to_completion(w.ctx, w.net->consensus_queue->read())->size(), 1U);
  EXPECT_TRUE(log.contains("No QUIC peers; enqueued consensus payload 'Vote' (queue size: 1, slot=777001)"));
  EXPECT_TRUE(w.broadcast(gossip_of(gossip::Tx{})));  // never queued
  EXPECT_EQ(runtime::run_to_completion(w.ctx, w.net->consensus_queue->read())->size(), 1U);

  auto link = w.add_quic_peer(w.add_validator(3));
  w.advance(100ms);
  runtime::run_to_completion(w.ctx, flush_consensus_queue(w.net));
  w.ctx.poll();
  EXPECT_EQ(link->delivered.size(), 1U);
  EXPECT_TRUE(runtime::run_to_completion(w.ctx, w.net->consensus_queue->read())->empty());
}

TEST(ConsensusQueue, FlushResendsVotesShredsAndBlocksOnly) {
  BroadcastWorld w;
  CapturedLog log;
  auto link = w.add_quic_peer(w.add_validator(2));
  runtime::run_to_completion(w.ctx, flush_consensus_queue(w.net));
  EXPECT_FALSE(log.contains("Flushing"));
  {
    auto queue = runtime::run_to_completion(w.ctx, w.net->consensus_queue->write());
    queue->push_back(std::make_shared<const GossipMessage>(vote_message(777002)));
    queue->push_back(std::make_shared<const GossipMessage>(gossip_of(gossip::ValidatorSetSnapshot{"[]", 1, 2})));
    gossip::ProposedBlock block;
    block.block.slot = 777002;
    queue->push_back(std::make_shared<const GossipMessage>(gossip_of(block)));
  }
  runtime::run_to_completion(w.ctx, flush_consensus_queue(w.net));
  w.ctx.poll();
  EXPECT_TRUE(log.contains("Flushing 3 queued consensus messages"));
  EXPECT_EQ(link->opened, 2);
}

TEST(ConsensusQueue, AFullQueueEvictsTheOldest) {
  BroadcastWorld w;
  CapturedLog log;
  {
    auto queue = runtime::run_to_completion(w.ctx, w.net->consensus_queue->write());
    auto filler = std::make_shared<const GossipMessage>(text_message("filler"));
    for (std::size_t i = 0; i < kConsensusQueueCapacity; ++i) queue->push_back(filler);
  }
  runtime::run_to_completion(w.ctx, enqueue_consensus_message(*w.net, vote_message(777003)));
  auto queue = runtime::run_to_completion(w.ctx, w.net->consensus_queue->read());
  EXPECT_EQ(queue->size(), kConsensusQueueCapacity);
  EXPECT_TRUE(std::holds_alternative<gossip::Vote>(queue->back()->data));
  EXPECT_EQ(log.count("[QUEUE LIMIT] Consensus queue full (10000), evicted oldest message: TextMessage"), 1U);
}

TEST(ConsensusQueue, EnqueueLogIsThinnedPerSlotAndKind) {
  BroadcastWorld w;
  CapturedLog log;
  for (int i = 0; i < 16; ++i) runtime::run_to_completion(w.ctx, enqueue_consensus_message(*w.net, vote_message(777042)));
  gossip::ProposedBlock block;
  block.block.slot = 777042;
  runtime::run_to_completion(w.ctx, enqueue_consensus_message(*w.net, gossip_of(block)));
  EXPECT_EQ(log.count("No QUIC peers; enqueued consensus payload 'Vote' (queue size: 1, slot=777042)"), 1U);
  EXPECT_EQ(log.count("(suppressed) No QUIC peers; 'Vote' enqueue count="), 13U);
  EXPECT_TRUE(log.contains("No QUIC peers; +7 'Vote' enqueues suppressed for slot 777042 (queue size: 8)"));
  EXPECT_TRUE(log.contains("No QUIC peers; +15 'Vote' enqueues suppressed for slot 777042 (queue size: 16)"));
  EXPECT_TRUE(log.contains("No QUIC peers; enqueued consensus payload 'ProposedBlock' (queue size: 17, slot=777042)"));
}

TEST(ConsensusQueue, CountsForgetOldSlotsAboveTenThousandEntries) {
  EnqueueLogCounts counts;
  for (std::uint64_t slot = 0; slot <= kEnqueueLogCountsPruneAbove; ++slot) counts.note(slot, "Vote", 0);
  EXPECT_EQ(counts.size(), 10'001U);
  EXPECT_EQ(counts.note(5000, "Vote", 5000), 1U);
  EXPECT_EQ(counts.size(), 10'001U - 3976U);
}

}  // namespace
}  // namespace velta::network
