#include "network/connection_heartbeat.hpp"

#include <gtest/gtest.h>

#include "network/gossip_envelope.hpp"
#include "network/peer_reconnection.hpp"
#include "registry_fixture.hpp"
#include "testing/captured_log.hpp"

namespace velta::network {
namespace {

using namespace std::chrono_literals;
using testing::addr;
using testing::RegistryRig;

struct NullSendStream final : SendStream {
  std::vector<std::uint8_t>* sink;
  std::optional<std::uint64_t> stopped_with;  // the peer's stop code, answered to finish()
  explicit NullSendStream(std::vector<std::uint8_t>* out, std::optional<std::uint64_t> stop = std::nullopt)
      : sink(out), stopped_with(stop) {}
  std::uint64_t id() const override { return 2; }
  runtime::Task<Result<void, StreamError>> write_all(std::span<const std::uint8_t> data) override {
    sink->assign(data.begin(), data.end());
    co_return Result<void, StreamError>{};
  }
  runtime::Task<Result<void, StreamError>> finish() override {
    if (stopped_with) co_return Err(StreamError{StreamErrorKind::Stopped, *stopped_with, std::nullopt});
    co_return Result<void, StreamError>{};
  }
  void reset(std::uint64_t) override {}
};

// Opening a stream fails while `failing` says so; every other step succeeds.
struct ScriptedConnection final : QuicConnection {
  std::uint64_t id_ = next_connection_identity();
  bool failing = false;
  std::optional<std::uint64_t> peer_stops;  // the peer stops every stream with this code
  int opens = 0;
  std::vector<std::uint8_t> last_sent;
  std::optional<ConnectionError> closed_with;

  std::uint64_t identity() const override { return id_; }
  SocketAddr remote_address() const override { return *SocketAddr::parse("10.0.0.9:9001"); }
  std::optional<ConnectionError> close_error() const override { return closed_with; }
  void close(std::uint64_t code, std::string_view reason) override {
    if (!closed_with) closed_with = ConnectionError{ConnectionErrorKind::LocallyClosed, code, std::string(reason)};
  }
  runtime::Task<Result<std::unique_ptr<SendStream>, ConnectionError>> open_uni() override {
    ++opens;
    if (failing) co_return Err(ConnectionError{ConnectionErrorKind::TimedOut, 0, {}});
    co_return std::unique_ptr<SendStream>(std::make_unique<NullSendStream>(&last_sent, peer_stops));
  }
  runtime::Task<Result<BiStream, ConnectionError>> open_bi() override { co_return Err(ConnectionError{}); }
  runtime::Task<Result<std::unique_ptr<RecvStream>, ConnectionError>> accept_uni() override {
    co_return Err(ConnectionError{});
  }
  runtime::Task<Result<BiStream, ConnectionError>> accept_bi() override { co_return Err(ConnectionError{}); }
  runtime::Task<ConnectionError> closed() override { co_return ConnectionError{}; }
};

struct HeartbeatRig : RegistryRig {
  HeartbeatRig() {
    PeerInfo p("Peer2222", now - 60s);
    p.quic_addr = addr("10.0.0.9:9001");
    p.quic_state = QuicPeerState{addr("10.0.0.9:9001"), conn, false};
    add(p);
    run([this]() -> runtime::Task<void> {
      (co_await transport->active_connections.write())->emplace("Peer2222", conn);
    }());
    EXPECT_TRUE(tasks.try_spawn(heartbeat_task(conn, manager, store, "Peer2222")));
    advance(0s);  // the first tick
  }
  std::shared_ptr<ScriptedConnection> conn = std::make_shared<ScriptedConnection>();
};

TEST(Heartbeat, TheFirstPingGoesAtOnceAndRefreshesTheRecord) {
  HeartbeatRig rig;
  EXPECT_EQ(rig.conn->opens, 1);
  EXPECT_EQ(rig.get("Peer2222").last_seen(), rig.now);
  auto envelope = decode_envelope(rig.conn->last_sent);
  ASSERT_TRUE(envelope);
  EXPECT_TRUE(std::holds_alternative<gossip::HeartbeatPing>(envelope->data));
  rig.advance(3s - 1ms);
  EXPECT_EQ(rig.conn->opens, 1);
  rig.advance(1ms);
  EXPECT_EQ(rig.conn->opens, 2);
}

TEST(Heartbeat, NineFailuresThenASuccessRecover) {
  HeartbeatRig rig;
  test_support::CapturedLog log;
  rig.conn->failing = true;
  rig.advance(27s);  // nine failed ticks
  EXPECT_EQ(log.count("failures="), 9u);
  EXPECT_TRUE(log.contains("QUIC error: TimedOut (failures=9/10)"));
  rig.conn->failing = false;
  rig.advance(3s);
  EXPECT_TRUE(log.has("✅ [Heartbeat-Peer22] Recovered after 9 failure(s)", util::log::Level::info));
  rig.conn->failing = true;
  rig.advance(27s);  // nine more: still running
  EXPECT_FALSE(rig.conn->closed_with);
  EXPECT_EQ(rig.tasks.size(), 1u);
}

TEST(Heartbeat, APingTheDiallingPeerStopsUnreadCountsAsAnswered) {
  struct Case {
    std::uint64_t code;
    bool answered;
  };
  for (const Case& c : {Case{kStreamStopUnread, true}, Case{7, false}}) {
    SCOPED_TRACE(c.code);
    HeartbeatRig rig;
    test_support::CapturedLog log;
    rig.conn->peer_stops = c.code;
    rig.advance(30s);  // ten ticks
    EXPECT_EQ(log.count("failures="), c.answered ? 0u : 10u);
    EXPECT_EQ(rig.conn->closed_with.has_value(), !c.answered);
    if (c.answered) {
      EXPECT_EQ(rig.get("Peer2222").last_seen(), rig.now);
    }
  }
}

TEST(Heartbeat, TenFailuresCloseCleanUpAndScheduleOneReconnect) {
  HeartbeatRig rig;
  test_support::CapturedLog log;
  rig.conn->failing = true;
  rig.advance(30s);  // ticks 2 to 11 fail
  ASSERT_TRUE(rig.conn->closed_with);
  EXPECT_EQ(rig.conn->closed_with->code, 1u);
  EXPECT_EQ(rig.conn->closed_with->reason, kHeartbeatGiveUpReason);
  EXPECT_EQ(rig.get("Peer2222").quic_state->connection, nullptr);
  EXPECT_EQ(rig.table_entry("Peer2222"), nullptr);
  EXPECT_EQ(log.count("💔 Heartbeat failed for Peer2222: TimedOut"), 1u);
  EXPECT_EQ(log.count("[RECONNECT] Will reconnect to Peer2222"), 1u);
  EXPECT_TRUE(rig.manager->reconnects().in_flight.contains("Peer2222"));
}

TEST(Heartbeat, AnAbortedHeartbeatNeitherClosesNorReconnects) {
  RegistryRig rig;
  auto conn = std::make_shared<ScriptedConnection>();
  conn->failing = true;
  auto job = runtime::make_abortable(heartbeat_task(conn, rig.manager, rig.store, "Peer2222"));
  ASSERT_TRUE(rig.tasks.try_spawn(std::move(job.task)));
  rig.advance(26s);
  job.handle.abort();
  rig.advance(30s);
  EXPECT_EQ(conn->opens, 9);
  EXPECT_FALSE(conn->closed_with);
  EXPECT_FALSE(rig.manager->reconnects().in_flight.contains("Peer2222"));
}

}  // namespace
}  // namespace velta::network
