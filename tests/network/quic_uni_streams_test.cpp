#include "network/quic_uni_streams.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blockchain/block_compact.hpp"
#include "metrics/metrics.hpp"
#include "netparams/network.hpp"
#include "network/gossip_envelope.hpp"
#include "network/memory_connection.hpp"
#include "network/quic/quic_test_support.hpp"
#include "registry_fixture.hpp"
#include "runtime/task_group.hpp"
#include <boost/asio/experimental/awaitable_operators.hpp>
#include "testing/captured_log.hpp"

namespace velta::network::uni_stream_tests {
namespace {

using runtime::Task;
using testing::RegistryRig;
using Level = util::log::Level;

const SocketAddr kPeerAddr = *SocketAddr::parse("44.0.0.1:40000");
const SocketAddr kOwnAddr = *SocketAddr::parse("44.0.0.2:9001");
const std::string kPeer = "PeerUni1111";

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

template <std::size_t Kind>
Bytes envelope_of_kind(std::array<std::uint8_t, 32> cluster = netparams::cluster_identifier()) {
  GossipEnvelope envelope = new_envelope(GossipMessageData(std::in_place_index<Kind>));
  envelope.cluster_id = cluster;
  return *encode_envelope(envelope);
}

std::shared_ptr<InboundPeerContext> peer_context(RegistryRig& rig, std::shared_ptr<QuicConnection> connection) {
  auto ctx = std::make_shared<InboundPeerContext>();
  ctx->peer_id = kPeer;
  ctx->connection = std::move(connection);
  ctx->peers = rig.manager;
  ctx->cluster_id = netparams::cluster_identifier();
  return ctx;
}

// Sends `bytes` on one unidirectional stream (finished unless `finish` is false) and runs the
// reception of it on the other side.
Task<UniStreamOutcome> send_and_receive(MemoryConnectionPair pair, std::shared_ptr<InboundPeerContext> ctx, Bytes bytes,
                                        bool finish = true) {
  auto send = co_await pair.first->open_uni();
  EXPECT_TRUE(send);
  if (!bytes.empty()) {
    EXPECT_TRUE(co_await (*send)->write_all(bytes));
  }
  if (finish) {
    EXPECT_TRUE(co_await (*send)->finish());
  }
  auto recv = co_await pair.second->accept_uni();
  EXPECT_TRUE(recv);
  ctx->connection = pair.second;
  co_return co_await handle_uni_stream(ctx, std::move(*recv));
}

struct UniCase {
  const char* name;
  Bytes bytes;
  UniStreamOutcome outcome;
  std::string line;  // empty: no line names the peer
  Level level = Level::warn;
  std::size_t read_limit = std::size_t{4} << 20;
  bool exhausted_budget = false;
};

TEST(UniStreamReception, Table) {
  std::array<std::uint8_t, 32> foreign = netparams::cluster_identifier();
  foreign[31] ^= 1;
  Bytes fwtx_frame = text_bytes("FWTX");
  fwtx_frame.push_back(0);
  const std::vector<UniCase> cases = {
      {"empty", {}, UniStreamOutcome::Empty, ""},
      {"three bytes", {1, 2, 3}, UniStreamOutcome::DecodeError, "❌ Deserialize error from " + kPeer},
      {"FWTX alone is no frame", text_bytes("FWTX"), UniStreamOutcome::DecodeError,
       "❌ Deserialize error from " + kPeer},
      {"FWTX frame", fwtx_frame, UniStreamOutcome::ForwardedTxFrame, "FWTX transaction from " + kPeer, Level::debug},
      {"FBT1 frame", text_bytes("FBT1"), UniStreamOutcome::BatchFrame, "FBT1 batch from " + kPeer, Level::debug},
      {"foreign cluster in the last byte", envelope_of_kind<0>(foreign), UniStreamOutcome::ForeignCluster,
       "🚫 QUIC uni-stream: Rejected foreign cluster message"},
      {"unexpected kind", envelope_of_kind<2>(), UniStreamOutcome::Dispatched,
       "⚠️ Unexpected uni-stream payload 'TextMessage' from " + kPeer + ". Ignored."},
      {"heartbeat", envelope_of_kind<0>(), UniStreamOutcome::Dispatched,
       "📶 HeartbeatPing via uni-stream from " + kPeer, Level::debug},
      {"kind without a handler yet", envelope_of_kind<11>(), UniStreamOutcome::Dispatched,
       "Uni-stream Vote from " + kPeer + " has no handler yet; dropped", Level::debug},
      {"shard kind", envelope_of_kind<50>(), UniStreamOutcome::Dispatched,
       "shard message CrossShardEnvelope from " + kPeer + " dropped", Level::trace},
      {"rate limit", envelope_of_kind<0>(), UniStreamOutcome::RateLimited,
       "⛔ [DoS] Rate Limit (QUIC Stream) exceeded for " + kPeer, Level::warn, std::size_t{4} << 20, true},
      {"longer than the limit", Bytes(17, 7), UniStreamOutcome::ReadError, "❌ Read error from " + kPeer, Level::warn,
       16},
      {"at the limit", Bytes(16, 7), UniStreamOutcome::DecodeError, "❌ Deserialize error from " + kPeer, Level::warn,
       16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RegistryRig rig;
    rig.add(PeerInfo(kPeer, rig.now));
    if (c.exhausted_budget) {
      auto bucket = rig.get(kPeer).qos_bucket;
      bucket->bucket.tokens = 0;
      bucket->bucket.refill_rate = 0;
    }
    auto ctx = peer_context(rig, nullptr);
    ctx->limits.read_limit = c.read_limit;
    test_support::CapturedLog log;
    auto outcome = rig.run(send_and_receive(make_memory_connection_pair(kPeerAddr, kOwnAddr), ctx, c.bytes));
    EXPECT_EQ(outcome, c.outcome);
    if (c.line.empty()) {
      EXPECT_EQ(log.count(kPeer), 0u);
    } else {
      EXPECT_TRUE(log.has(c.line, c.level)) << c.line;
    }
  }
}

TEST(UniStreamReception, KindTableCoversEveryKind) {
  std::size_t counts[4] = {};
  for (std::size_t kind = 0; kind < 51; ++kind) ++counts[static_cast<int>(uni_kind_handling(kind))];
  EXPECT_EQ(counts[static_cast<int>(UniKindHandling::Heartbeat)], 4u);
  EXPECT_EQ(counts[static_cast<int>(UniKindHandling::Handled)], 21u);
  EXPECT_EQ(counts[static_cast<int>(UniKindHandling::ShardDrop)], 3u);
  EXPECT_EQ(counts[static_cast<int>(UniKindHandling::Unexpected)], 23u);
  for (std::size_t kind : {3, 9, 12, 13, 14, 15, 19, 37, 38, 45})
    EXPECT_EQ(uni_kind_handling(kind), UniKindHandling::Unexpected) << kind;
}

TEST(UniStreamReception, ActivityIsRecordedOnlyWhenOlderThanASecond) {
  for (auto age : {std::chrono::milliseconds(2'000), std::chrono::milliseconds(500)}) {
    RegistryRig rig;
    rig.add(PeerInfo(kPeer, rig.now - age));
    auto ctx = peer_context(rig, nullptr);
    EXPECT_EQ(rig.run(send_and_receive(make_memory_connection_pair(kPeerAddr, kOwnAddr), ctx, envelope_of_kind<0>())),
              UniStreamOutcome::Dispatched);
    EXPECT_EQ(rig.get(kPeer).last_seen(), age > std::chrono::seconds(1) ? rig.now : rig.now - age);
  }
}

Task<void> receive_unfinished(MemoryConnectionPair pair, std::shared_ptr<InboundPeerContext> ctx,
                              std::optional<UniStreamOutcome>& out) {
  Bytes bytes(2, 1);  // a braced list inside co_await trips GCC 12
  out = co_await send_and_receive(std::move(pair), std::move(ctx), std::move(bytes), false);
}

TEST(UniStreamReception, AStreamNotFinishedWithinTheLimitTimesOut) {
  RegistryRig rig;
  auto ctx = peer_context(rig, nullptr);
  auto pair = make_memory_connection_pair(kPeerAddr, kOwnAddr);
  test_support::CapturedLog log;
  std::optional<UniStreamOutcome> outcome;
  ASSERT_TRUE(rig.tasks.try_spawn(receive_unfinished(pair, ctx, outcome)));
  rig.advance(std::chrono::milliseconds(9'999));
  EXPECT_FALSE(outcome);
  rig.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, UniStreamOutcome::ReadTimeout);
  EXPECT_TRUE(log.has("⏱ Timeout reading uni-stream from " + kPeer, Level::warn));
}

Task<void> open_and_hold(std::shared_ptr<QuicConnection> connection, Bytes bytes, bool finish) {
  auto send = co_await connection->open_uni();
  (void)co_await (*send)->write_all(bytes);
  if (finish) (void)co_await (*send)->finish();
  co_await connection->closed();  // keeps the stream open
}

TEST(UniStreamAcceptor, StreamsBeyondTheTaskBoundAreSkipped) {
  RegistryRig rig;
  auto pair = make_memory_connection_pair(kPeerAddr, kOwnAddr);
  auto ctx = peer_context(rig, pair.second);
  ctx->limits.max_stream_tasks = 1;
  test_support::CapturedLog log;
  ASSERT_TRUE(rig.tasks.try_spawn(accept_unidirectional_streams(ctx)));
  // The first stream is never finished: its task holds the only place.
  ASSERT_TRUE(rig.tasks.try_spawn(open_and_hold(pair.first, Bytes{1}, false)));
  rig.ctx.poll();
  ASSERT_TRUE(rig.tasks.try_spawn(open_and_hold(pair.first, envelope_of_kind<0>(), true)));
  rig.ctx.poll();
  EXPECT_TRUE(log.has("skipped: 1 stream tasks running", Level::debug));
  EXPECT_FALSE(log.contains("HeartbeatPing via uni-stream"));
  pair.first->close(0, "done");
  rig.ctx.poll();
  EXPECT_TRUE(log.contains("🔚 Unidirectional stream acceptor terminated for peer " + kPeer));
}

template <class Data>
Bytes envelope_with(Data data) {
  return *encode_envelope(new_envelope(GossipMessageData(std::move(data))));
}

// Services whose fakes record what reached them; per-message tasks go to a group of `room`.
struct RecordingServices {
  RecordingServices(RegistryRig& rig, std::size_t room)
      : tasks(std::make_shared<runtime::TaskGroup>(rig.ctx.get_executor(), room)) {
    auto s = std::make_shared<UniStreamServices>();
    s->tx.fabric_ready = [] { return true; };
    s->tx.forwarded_transaction = [](ByteView) -> Result<transaction::Transaction, ForwardedTxFault> {
      return transaction::Transaction{};
    };
    s->tx.verify_signature = [](const transaction::Transaction&) -> Status { return Err(std::string("bad signature")); };
    s->tx.submit_transaction = [this](transaction::Transaction) -> Task<Status> {
      reached.push_back("submit");
      co_return Status{};
    };
    s->tx.route_transaction = [this](transaction::Transaction) -> Task<Status> {
      reached.push_back("route");
      co_return Status{};
    };
    s->tx.is_consensus_validator = [this](const std::string&) -> Task<bool> {
      reached.push_back("validator?");
      co_return false;
    };
    s->votes.admit = [this](vornic::SignedVote, std::function<Task<void>(VoteOutcome)>)
        -> Task<std::optional<Result<VoteOutcome>>> {
      reached.push_back("admit");
      co_return std::nullopt;
    };
    s->blocks.find_block = [this](std::string hash) -> Task<std::optional<blockchain::Block>> {
      reached.push_back("find " + hash);
      co_return std::nullopt;
    };
    s->slots.current_slot = [this] {
      reached.push_back("slot");
      return std::optional<std::uint64_t>(100);
    };
    s->tasks = tasks;
    services = s;
  }

  std::shared_ptr<runtime::TaskGroup> tasks;
  std::shared_ptr<const UniStreamServices> services;
  std::vector<std::string> reached;
};

TEST(UniStreamDispatch, KindsAndFramesReachTheirServices) {
  // A vote whose signature does not verify stops before admission; a valid one is not needed
  // to see the hand-off: the receipt counts it.
  gossip::Vote vote;
  vote.vote.validator_pubkey = kPeer;
  Bytes fwtx = text_bytes("FWTX");
  fwtx.push_back(1);
  struct Case {
    const char* name;
    Bytes bytes;
    std::vector<std::string> reached;
    std::string line = {};
  };
  const std::vector<Case> cases = {
      {"Tx kind", envelope_with(gossip::Tx{}), {"route"}},
      {"FWTX with a bad signature", fwtx, {}, "[LEADER_FWD] Canonical ingress rejected forwarded TX: bad signature"},
      {"FBT1 from a non-validator", text_bytes("FBT1"), {"validator?"},
       "[QUIC FBT1] rejected forwarded batch from non-validator " + kPeer},
      {"block request", envelope_with(gossip::BlockRequest{"abc", true}), {"find abc"}},
      {"slot response", envelope_with(gossip::SlotResponse{7}), {"slot"}},
      {"vote", envelope_with(vote), {}, "⛔ [Security] Invalid signature from authenticated peer " + kPeer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RegistryRig rig;
    RecordingServices fakes(rig, 4);
    auto ctx = peer_context(rig, nullptr);
    ctx->services = fakes.services;
    test_support::CapturedLog log;
    (void)rig.run(send_and_receive(make_memory_connection_pair(kPeerAddr, kOwnAddr), ctx, c.bytes));
    rig.run(fakes.tasks->stop());
    EXPECT_EQ(fakes.reached, c.reached);
    if (!c.line.empty()) {
      EXPECT_TRUE(log.contains(c.line)) << c.line;
    }
  }
}

TEST(UniStreamDispatch, AVoteIsCountedAndAFullTaskGroupSkipsItsTask) {
  RegistryRig rig;
  RecordingServices fakes(rig, 1);
  rig.run(fakes.tasks->stop());  // refuses every task
  auto ctx = peer_context(rig, nullptr);
  ctx->services = fakes.services;
  gossip::Vote vote;
  vote.vote.validator_pubkey = kPeer;
  const auto before = metrics::metric_cells().votes_received_total.load();
  test_support::CapturedLog log;
  (void)rig.run(send_and_receive(make_memory_connection_pair(kPeerAddr, kOwnAddr), ctx, envelope_with(vote)));
  EXPECT_EQ(metrics::metric_cells().votes_received_total.load(), before + 1);
  EXPECT_TRUE(log.has("Uni-stream Vote task from " + kPeer + " skipped: task group full", Level::trace));
  EXPECT_FALSE(log.contains("Invalid signature"));
}

TEST(UniStreamDispatch, TheSixtyFourthShredOfABlockHandsTheRebuiltBlockOnOnce) {
  RegistryRig rig;
  RecordingServices fakes(rig, 4);
  auto services = std::make_shared<UniStreamServices>(*fakes.services);
  std::vector<std::string> completed;
  services->shred_block_completed = [&](blockchain::Block block) -> Task<void> {
    completed.push_back(block.hash);
    co_return;
  };
  auto ctx = peer_context(rig, nullptr);
  ctx->services = services;
  blockchain::Block block;
  block.index = 3;
  block.hash = std::string(64, 'c');
  const Bytes payload = *blockchain::encode_block_record(block);
  auto shred_at = [&](std::uint32_t index) {
    gossip::ShredData data;
    data.shred.block_hash[0] = 7;
    data.shred.index = index;
    data.shred.is_data = true;
    if (index == 0) {
      data.shred.data = payload;
      data.shred.original_size = payload.size();
    }
    return envelope_with(data);
  };
  test_support::CapturedLog log;
  auto receive = [&](Bytes bytes) {
    (void)rig.run(send_and_receive(make_memory_connection_pair(kPeerAddr, kOwnAddr), ctx, std::move(bytes)));
  };
  receive(shred_at(96));  // outside the layout: refused before it is stored
  EXPECT_EQ(ctx->shreds->incomplete_blocks(), 0u);
  for (std::uint32_t index = 0; index < 63; ++index) receive(shred_at(index));
  receive(shred_at(62));  // a repeat does not count
  EXPECT_TRUE(completed.empty());
  receive(shred_at(63));
  EXPECT_EQ(completed, std::vector<std::string>{block.hash});
  EXPECT_TRUE(log.contains("⭐ Block completed from shreds! idx=3, hash=cccccccc"));
  receive(shred_at(10));  // a late shred of the completed block
  EXPECT_EQ(completed.size(), 1u);
  rig.run(fakes.tasks->stop());
}

TEST(ConnectionErrorScore, ChangeByKind) {
  using K = ConnectionErrorKind;
  const std::vector<std::pair<K, std::optional<float>>> cases = {
      {K::TransportError, -25.0F}, {K::ConnectionClosed, -2.0F}, {K::TimedOut, -5.0F},
      {K::VersionMismatch, -10.0F}, {K::ApplicationClosed, -10.0F}, {K::Reset, -10.0F},
      {K::LocallyClosed, std::nullopt},
  };
  for (const auto& [kind, change] : cases)
    EXPECT_EQ(connection_error_score_change(kind), change) << connection_error_kind_name(kind);
}

TEST(ConnectionErrorScore, RecountHoldsConnectionsSeenWithin45WholeSeconds) {
  RegistryRig rig;
  auto connection = make_memory_connection();
  const std::vector<std::pair<std::string, std::chrono::milliseconds>> ages = {
      {"fresh", std::chrono::milliseconds(0)},
      {"44.9 s", std::chrono::milliseconds(44'999)},
      {"45 s", std::chrono::milliseconds(45'000)},
  };
  for (const auto& [id, age] : ages) {
    PeerInfo record(id, rig.now - age);
    record.quic_state = QuicPeerState{kPeerAddr, connection, true};
    rig.add(record);
  }
  rig.add(PeerInfo("no connection", rig.now));
  EXPECT_EQ(count_live_quic_connections(*rig.manager), 2u);
}

// Connection deaths over QUIC: the error kind each end gives the acceptor, and what it does.
class UniStreamAcceptorDeath : public quic::testing::QuicFixture {};

struct DeathCase {
  const char* name;
  std::function<void(QuicConnection& own, QuicConnection& peer)> end;
  std::int32_t score;  // from 50
};

struct UniTestLink {
  std::shared_ptr<QuicConnection> own;   // accepted by the server
  std::shared_ptr<QuicConnection> peer;  // the client's
};

Task<std::shared_ptr<QuicConnection>> accept_established(std::shared_ptr<quic::Endpoint> endpoint) {
  auto incoming = co_await endpoint->accept();
  auto connection = co_await incoming->established();
  co_return connection ? *connection : nullptr;
}

Task<UniTestLink> uni_test_link(std::shared_ptr<quic::Endpoint> client, std::shared_ptr<quic::Endpoint> server) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto outbound = client->connect(server->local_address(), "127.0.0.1");
  auto inbound = accept_established(server);
  auto [out, in] = co_await (std::move(outbound) && std::move(inbound));
  co_return UniTestLink{in, out ? *out : nullptr};
}

Task<void> put_in_table(std::shared_ptr<QuicTransport> transport, std::shared_ptr<QuicConnection> connection) {
  auto table = co_await transport->active_connections.write();
  (*table)[kPeer] = connection;
}

Task<std::size_t> table_count(std::shared_ptr<QuicTransport> transport) {
  auto table = co_await transport->active_connections.read();
  co_return table->count(kPeer);
}

TEST_F(UniStreamAcceptorDeath, ErrorKindsGiveTheirScoreChanges) {
  const std::vector<DeathCase> cases = {
      {"idle with keep-alive off", [](QuicConnection&, QuicConnection&) {}, 45},
      {"application close by the peer", [](QuicConnection&, QuicConnection& peer) { peer.close(7, "bye"); }, 40},
      {"own close", [](QuicConnection& own, QuicConnection&) { own.close(0, "done"); }, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto limits = quic::server_transport_limits();
    limits.keep_alive = std::chrono::milliseconds(0);
    limits.max_idle_timeout = std::chrono::milliseconds(300);
    auto server_endpoint = server(limits);
    auto client_limits = quic::client_transport_limits();
    client_limits.keep_alive = std::chrono::milliseconds(0);
    client_limits.max_idle_timeout = std::chrono::milliseconds(300);
    auto client_endpoint =
        quic::Endpoint::bind_client(runtime_->executor(), quic::testing::loopback(), client_config(client_limits));
    ASSERT_TRUE(client_endpoint);
    auto link = run(uni_test_link(*client_endpoint, server_endpoint));
    ASSERT_TRUE(link.own && link.peer);

    auto transport = std::make_shared<QuicTransport>();
    const auto now = PeerClock::now();
    auto peers =
        std::make_shared<PeerManager>(nullptr, nullptr, [now] { return now; }, [transport] { return transport; });
    PeerInfo record(kPeer, now);
    record.score = 50;
    record.quic_state = QuicPeerState{kPeerAddr, link.own, true};
    peers->peers().insert_or_assign(kPeer, record);
    PeerInfo live("live", now);
    live.quic_state = QuicPeerState{kOwnAddr, make_memory_connection(), false};
    peers->peers().insert_or_assign("live", live);
    run(put_in_table(transport, link.own));

    auto ctx = std::make_shared<InboundPeerContext>();
    ctx->peer_id = kPeer;
    ctx->connection = link.own;
    ctx->peers = peers;
    test_support::CapturedLog log;
    c.end(*link.own, *link.peer);
    run(accept_unidirectional_streams(ctx));

    auto after = *peers->peers().get(kPeer);
    EXPECT_EQ(after.score.load(), c.score);
    EXPECT_FALSE(after.quic_state->connection);
    EXPECT_EQ(peers->peer_connection("live") != nullptr, true);
    EXPECT_EQ(run(table_count(transport)), 0u);
    EXPECT_EQ(metrics::metric_cells().active_quic_connections.load(), 1u);
    EXPECT_TRUE(log.has("🔄 [QUIC RECONNECT] Connection died for peer " + kPeer, Level::warn));
    EXPECT_TRUE(log.has("QUIC Connection Error occurred", Level::error));
    link.peer->close(0, "");
    (*client_endpoint)->close();
    server_endpoint->close();
  }
}

Task<Result<void, StreamError>> send_uni(std::shared_ptr<QuicConnection> connection, std::size_t size) {
  auto stream = co_await connection->open_uni();
  if (!stream) co_return Err(StreamError{});
  Bytes bytes(size, 7);
  auto written = co_await (*stream)->write_all(bytes);
  if (!written) co_return written;
  co_return co_await (*stream)->finish();
}

Task<UniStreamOutcome> receive_uni(std::shared_ptr<InboundPeerContext> ctx) {
  auto stream = co_await ctx->connection->accept_uni();
  if (!stream) co_return UniStreamOutcome::ReadError;
  co_return co_await handle_uni_stream(ctx, std::move(*stream));
}

TEST_F(UniStreamAcceptorDeath, AStreamPastFourMebibytesIsRefused) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto server_endpoint = server();
  auto client_endpoint = client();  // its connections live while it does
  auto link = run(uni_test_link(client_endpoint, server_endpoint));
  ASSERT_TRUE(link.own && link.peer);
  auto ctx = std::make_shared<InboundPeerContext>();
  ctx->peer_id = kPeer;
  ctx->connection = link.own;
  for (std::size_t size : {std::size_t{4} << 20, (std::size_t{4} << 20) + 1}) {
    test_support::CapturedLog log;
    auto [sent, outcome] = run([](std::shared_ptr<QuicConnection> peer, std::shared_ptr<InboundPeerContext> ctx,
                                  std::size_t size) -> Task<std::tuple<Result<void, StreamError>, UniStreamOutcome>> {
      co_return co_await (send_uni(peer, size) && receive_uni(ctx));
    }(link.peer, ctx, size));
    // Whether the sender sees the stop depends on whether all bytes were acknowledged first.
    if (size == (std::size_t{4} << 20)) {
      EXPECT_TRUE(sent);
      EXPECT_EQ(outcome, UniStreamOutcome::DecodeError);
    } else {
      EXPECT_EQ(outcome, UniStreamOutcome::ReadError);
      EXPECT_TRUE(log.contains("❌ Read error from " + kPeer));
    }
  }
}

}  // namespace
}  // namespace velta::network::uni_stream_tests
