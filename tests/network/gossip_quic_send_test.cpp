#include "network/gossip_quic_send.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "broadcast_fixture.hpp"
#include "metrics/metrics.hpp"
#include "network/gossip_tunables.hpp"
#include "network/peer_breaker.hpp"
#include "runtime/task_group.hpp"
#include "testing/captured_log.hpp"

namespace velta::network {
namespace {

using namespace std::chrono_literals;
using test_support::CapturedLog;
using testing::BroadcastWorld;
using testing::FakeConnection;
using testing::FakeLink;
using testing::Step;

struct SendCounters {
  std::uint64_t opens, writes, successes, drops;
  static SendCounters now() {
    auto& c = metrics::metric_cells();
    return {c.quic_stream_open_timeouts_total.load(), c.quic_stream_write_timeouts_total.load(),
            c.quic_stream_send_successes_total.load(), c.quic_fanout_backpressure_drops_total.load()};
  }
  SendCounters operator-(const SendCounters& o) const {
    return {opens - o.opens, writes - o.writes, successes - o.successes, drops - o.drops};
  }
  bool operator==(const SendCounters&) const = default;
};

struct SendWorld : BroadcastWorld {
  std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
  std::shared_ptr<QuicConnection> connection = std::make_shared<FakeConnection>(link);
  runtime::TaskGroup group{ctx.get_executor(), 16};
  std::shared_ptr<const GossipUdpPath> path = std::make_shared<const GossipUdpPath>(udp.path());
  CapturedLog log;

  QuicSendInputs inputs(std::string peer, std::size_t datagram_size, bool fallback = true) {
    QuicSendInputs in;
    in.payload = Bytes{1, 2, 3};
    in.peer_id = std::move(peer);
    in.datagram = Bytes(datagram_size, 0xAB);
    in.udp_addr = *SocketAddr::parse("10.0.0.9:8001");
    in.connection = connection;
    in.udp = path;
    in.peers = peers;
    in.target_cache = net->target_cache;
    in.kind_name = "Vote";
    in.udp_fallback_ok = fallback;
    return in;
  }
  // Starts the send, lets the clock run past both time-outs and returns its result.
  SendResult run(QuicSendInputs in) {
    auto receiver = spawn_send_task(group, send_quic_fanout(std::move(in)));
    ctx.poll();
    advance(1000ms);
    advance(2000ms);
    auto result = runtime::run_to_completion(ctx, receiver.recv());
    EXPECT_TRUE(result.has_value());
    return result ? std::move(*result) : SendResult{};
  }
  ~SendWorld() {
    group.cancel_all();
    ctx.poll();
  }
};

TEST(QuicFanoutSend, SuccessWritesThePayloadAndCounts) {
  SendWorld w;
  const auto before = SendCounters::now();
  breaker_record_failure("ok-peer", w.clock->now());
  EXPECT_TRUE(w.run(w.inputs("ok-peer", 500)));
  ASSERT_EQ(w.link->delivered.size(), 1U);
  EXPECT_EQ(w.link->delivered[0], (Bytes{1, 2, 3}));
  EXPECT_EQ(SendCounters::now() - before, (SendCounters{0, 0, 1, 0}));
  EXPECT_EQ(PEER_BREAKERS().entry("ok-peer")->failure_count, 0U);
  EXPECT_TRUE(w.udp.sent.empty());
}

TEST(QuicFanoutSend, OpenTimeoutFallsBackToUdpAndTripsTheBreakerOnTheThird) {
  SendWorld w;
  w.link->open = Step::hang;
  const auto before = SendCounters::now();
  for (int i = 0; i < 3; ++i) {
    auto result = w.run(w.inputs("slow-peer", 500));
    EXPECT_EQ(result.error(), GossipError::stream_open_failed("slow-peer", "Timeout"));
  }
  EXPECT_EQ(SendCounters::now() - before, (SendCounters{3, 0, 0, 0}));
  EXPECT_EQ(w.log.count("QUIC stream open to slow-peer timed out for Vote (1000ms) — keeping connection (UDP fallback)"),
            2U);
  EXPECT_EQ(w.log.count("QUIC stream open to slow-peer timed out for Vote (1000ms) — breaker tripped, pausing fanout "
                        "(connection kept; UDP fallback)"),
            1U);
  EXPECT_EQ(w.udp.sent.size(), 3U);
  EXPECT_EQ(w.log.count("[QUIC SLOW -> UDP] Sent fallback to slow-peer@10.0.0.9:8001"), 3U);

  w.log.clear();
  w.udp.sent.clear();
  EXPECT_FALSE(w.run(w.inputs("slow-peer-2", 500, false)));
  EXPECT_TRUE(w.udp.sent.empty());
  EXPECT_FALSE(w.log.contains("UDP]"));
}

TEST(QuicFanoutSend, OpenErrorClearsOnlyThatConnectionAndBackdatesTheCache) {
  SendWorld w;
  w.link->open = Step::fail;
  PeerInfo record("dead-peer", w.clock->now());
  record.quic_state = QuicPeerState{*SocketAddr::parse("127.0.0.1:9000"), w.connection, false};
  w.peers->peers().insert_or_assign("dead-peer", record);
  auto newer_link = std::make_shared<FakeLink>();
  PeerInfo other("newer-peer", w.clock->now());
  other.quic_state = QuicPeerState{*SocketAddr::parse("127.0.0.1:9001"), std::make_shared<FakeConnection>(newer_link), false};
  w.peers->peers().insert_or_assign("newer-peer", other);

  auto result = w.run(w.inputs("dead-peer", 500));
  EXPECT_EQ(result.error().kind, GossipErrorKind::StreamOpenFailed);
  EXPECT_EQ(result.error().detail, ConnectionError({ConnectionErrorKind::ApplicationClosed, 1, "gone"}).to_string());
  EXPECT_FALSE(w.peers->peers().get("dead-peer")->quic_state->connection);
  EXPECT_TRUE(w.log.contains("[DEAD CONN] Cleared dead QUIC for dead-peer"));
  EXPECT_TRUE(w.log.contains("[QUIC FAIL -> UDP] Sent fallback to dead-peer@10.0.0.9:8001"));
  {
    std::shared_lock lock(w.net->target_cache->mutex);
    EXPECT_LE(w.net->target_cache->value.refreshed_at, w.clock->now() - 10s);
  }
  // The same connection held by another peer's record is left alone: only the named peer's
  // selected connection is cleared.
  auto again = w.run(w.inputs("newer-peer", 500));
  EXPECT_FALSE(again);
  EXPECT_TRUE(w.peers->peers().get("newer-peer")->quic_state->connection);
}

TEST(QuicFanoutSend, WriteFailuresAndTheirFallbacks) {
  struct Case {
    Step write;
    std::size_t datagram;
    std::string error;
    std::size_t datagrams_sent;
    bool size_warning;
    SendCounters delta;
  };
  const std::string stop_text = StreamError{StreamErrorKind::Stopped, 7, std::nullopt}.to_string();
  const Case cases[] = {
      {Step::hang, 9000, "write timeout", 0, false, {0, 1, 0, 0}},
      {Step::hang, 8192, "write timeout", 1, false, {0, 1, 0, 0}},
      {Step::fail, 9000, stop_text, 0, true, {0, 0, 0, 0}},
      {Step::fail, 500, stop_text, 1, false, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SendWorld w;
    w.link->write = c.write;
    const auto before = SendCounters::now();
    auto result = w.run(w.inputs("writer", c.datagram));
    EXPECT_EQ(result.error(), GossipError::send_failed("writer", c.error));
    EXPECT_EQ(w.udp.sent.size(), c.datagrams_sent) << c.datagram;
    EXPECT_EQ(w.log.contains("[QUIC FAIL -> UDP] Payload too large for UDP (9000 bytes > 8192 limit), skipping fallback "
                             "to writer@10.0.0.9:8001"),
              c.size_warning);
    EXPECT_FALSE(w.log.contains("Sent fallback"));
    EXPECT_EQ(SendCounters::now() - before, c.delta);
    breaker_record_success("writer");
  }
}

TEST(QuicSendBudgets, AFifthSendToOnePeerIsDroppedAndReturnsItsGlobalPermit) {
  test_support::ScopedEnv env("VELTA_QUIC_SEND_MAX_IN_FLIGHT_PER_PEER", std::nullopt);
  CapturedLog log;
  runtime::Semaphore global(64);
  PeerFanoutBudgets budgets;
  std::vector<SendPermits> held;
  for (int i = 0; i < 4; ++i) held.push_back(*take_send_budgets(global, budgets, "busy-peer", "Vote"));
  const auto before = SendCounters::now();
  EXPECT_FALSE(take_send_budgets(global, budgets, "busy-peer", "Vote"));
  EXPECT_EQ(global.available(), 60U);
  EXPECT_EQ((SendCounters::now() - before).drops, 1U);
  EXPECT_TRUE(log.contains("[QUIC BACKPRESSURE] Per-peer budget full; skipping Vote to busy-peer"));
  held.pop_back();
  EXPECT_TRUE(take_send_budgets(global, budgets, "busy-peer", "Vote"));
}

TEST(QuicSendBudgets, AFullGlobalBudgetDropsEverySend) {
  runtime::Semaphore global(64);
  PeerFanoutBudgets budgets;
  std::vector<runtime::SemaphorePermit> in_flight;
  for (int i = 0; i < 64; ++i) in_flight.push_back(*global.try_acquire());
  const auto before = SendCounters::now();
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(take_send_budgets(global, budgets, "fresh" + std::to_string(i), "Tx"));
  EXPECT_EQ((SendCounters::now() - before).drops, 10U);
  EXPECT_EQ(budgets.size(), 0U);
}

TEST(QuicSendBudgets, IdleBudgetsGoWhenTheTableIsFull) {
  PeerFanoutBudgets budgets;
  for (std::size_t i = 0; i <= kPeerBudgetIdleSweepAt; ++i) budgets.try_take("p" + std::to_string(i));
  auto busy = budgets.try_take("p1");
  budgets.try_take("fresh");
  EXPECT_EQ(budgets.size(), 1U + 1U);  // "p1" holds a permit; every other old budget was idle
}

runtime::Task<SendResult> join_fixed_result(SendResult r) { co_return r; }
runtime::Task<SendResult> join_failing_send() {
  throw std::runtime_error("boom");
  co_return SendResult{};
}

TEST(FanoutJoin, TalliesEachBroadcastPerKind) {
  SendWorld w;
  auto stats_of = [&](const std::string& kind) {
    auto stats = runtime::run_to_completion(w.ctx, GOSSIP_DELIVERY_STATS().read());
    auto it = stats->find(kind);
    return it == stats->end() ? DeliveryCounters{} : it->second;
  };
  std::vector<runtime::OneShotReceiver<SendResult>> sends;
  sends.push_back(spawn_send_task(w.group, join_fixed_result(SendResult{})));
  sends.push_back(spawn_send_task(w.group, join_fixed_result(SendResult{})));
  sends.push_back(spawn_send_task(w.group, join_fixed_result(Err(GossipError::send_failed("p", "x")))));
  runtime::run_to_completion(w.ctx, join_gossip_fanout(std::move(sends), "JoinKindA"));
  EXPECT_EQ(stats_of("JoinKindA"), (DeliveryCounters{1, 2, 1}));
  EXPECT_FALSE(w.log.contains("partial failure"));

  sends.clear();
  sends.push_back(spawn_send_task(w.group, join_fixed_result(Err(GossipError::stream_open_failed("p", "Timeout")))));
  sends.push_back(spawn_send_task(w.group, join_failing_send()));
  sends.push_back(spawn_send_task(w.group, join_fixed_result(Err(GossipError::send_failed("q", "x")))));
  runtime::run_to_completion(w.ctx, join_gossip_fanout(std::move(sends), "JoinKindB"));
  EXPECT_EQ(stats_of("JoinKindB"), (DeliveryCounters{1, 0, 3}));
  EXPECT_TRUE(w.log.contains("Gossip broadcast partial failure: 3 errors"));
}

TEST(FanoutJoin, AnExceptionBecomesATaskJoinError) {
  SendWorld w;
  auto receiver = spawn_send_task(w.group, join_failing_send());
  auto result = runtime::run_to_completion(w.ctx, receiver.recv());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->error(), GossipError::task_join("boom"));
}

}  // namespace
}  // namespace velta::network
