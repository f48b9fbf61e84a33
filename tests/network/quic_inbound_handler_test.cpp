#include "network/quic_inbound_handler.hpp"

#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "network/gossip_envelope.hpp"
#include "network/memory_connection.hpp"
#include "network/peer_manager.hpp"
#include "network/quic/quic_test_support.hpp"
#include "node/config.hpp"
#include "registry_fixture.hpp"
#include "runtime/channel.hpp"
#include "runtime/task_group.hpp"
#include "runtime/test_clock.hpp"
#include "testing/captured_log.hpp"
#include "util/base58.hpp"

namespace velta::network::inbound_handler_tests {
namespace {

using namespace std::chrono_literals;
using runtime::Task;
using Level = util::log::Level;

TEST(ValidatorAnnouncement, RoleAndEligibility) {
  EXPECT_EQ(announcement_role("VALIDATOR", "fullnode"), "VALIDATOR");
  EXPECT_EQ(announcement_role("", "validator"), "");
  EXPECT_EQ(announcement_role(std::nullopt, "rpc"), "rpc");
  EXPECT_EQ(announcement_role(std::nullopt, std::nullopt), "validator");

  struct Case {
    const char* name;
    AnnouncementCheck check;
    bool eligible;
  };
  const std::vector<Case> cases = {
      {"validator at the minimum", {"validator", true, false, 100, 100}, true},
      {"role in upper case", {"VALIDATOR", true, false, 100, 100}, true},
      {"empty role", {"", true, false, 100, 100}, false},
      {"other role", {"fullnode", true, false, 100, 100}, false},
      {"not a validator", {"validator", false, false, 100, 100}, false},
      {"consensus disabled", {"validator", true, true, 100, 100}, false},
      {"below the minimum", {"validator", true, false, 99, 100}, false},
      {"no stake", {"validator", true, false, 0, 0}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(announcement_eligible(c.check), c.eligible) << c.name;
}

// ---- The handshake phase on an in-memory pair, on the test clock --------------------------

const SocketAddr kPeerAddr = *SocketAddr::parse("44.0.0.1:40000");
const SocketAddr kOwnAddr = *SocketAddr::parse("44.0.0.2:9001");

struct PhaseCase {
  const char* name;
  // What the peer does on its connection.
  std::function<Task<void>(std::shared_ptr<QuicConnection>)> peer;
  runtime::Duration wait;  // test-clock time before the end
  std::string line;
  std::optional<ConnectionError> peer_sees;
};

Task<void> write_on_new_bi(std::shared_ptr<QuicConnection> connection, Bytes bytes, bool finish) {
  auto bi = co_await connection->open_bi();
  (void)co_await bi->send->write_all(bytes);
  if (finish) (void)co_await bi->send->finish();
  co_await connection->closed();
}

Task<void> close_at_once(std::shared_ptr<QuicConnection> connection) {
  connection->close(5, "bye");
  co_return;
}
Task<void> send_malformed_request(std::shared_ptr<QuicConnection> connection) {
  Bytes request(3, 1);  // a braced list inside co_await trips GCC 12
  co_await write_on_new_bi(connection, std::move(request), true);
}
Task<void> stay_silent(std::shared_ptr<QuicConnection> connection) { co_await connection->closed(); }
Task<void> send_partial_request_late(std::shared_ptr<QuicConnection> connection) {
  co_await runtime::sleep(10s);
  Bytes request(1, 1);
  co_await write_on_new_bi(connection, std::move(request), false);
}

Task<void> run_handler(std::shared_ptr<QuicConnection> connection, std::shared_ptr<const InboundHandlerOptions> options,
                       bool& ended) {
  co_await handle_connection(std::move(connection), listener_address(std::nullopt, 9001), std::move(options));
  ended = true;
}

TEST(InboundHandshakePhase, ExitsCloseTheConnection) {
  const std::vector<PhaseCase> cases = {
      {"peer gone before its first stream", close_at_once, 0s, "❌ Accepting handshake stream from 44.0.0.1:40000 failed: ApplicationClosed", std::nullopt},
      {"malformed request", send_malformed_request, 0s, "❌ Handshake failed with 44.0.0.1:40000: ",
       ConnectionError{ConnectionErrorKind::ApplicationClosed, 1, "handshake failed"}},
      {"no stream opened (TLS only)", stay_silent, 60s,
       "⏰ Handshake from 44.0.0.1:40000 timed out (limit=60s)",
       ConnectionError{ConnectionErrorKind::ApplicationClosed, 1, "handshake timeout"}},
      {"stream opened after 10 s, request never finished", send_partial_request_late, 60s,
       "⏰ Handshake from 44.0.0.1:40000 timed out (limit=60s)",
       ConnectionError{ConnectionErrorKind::ApplicationClosed, 1, "handshake timeout"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RegistryRig rig;
    auto options = std::make_shared<InboundHandlerOptions>();
    options->identity = rig.identity;
    options->peers = rig.manager;
    options->handshake = std::make_shared<HandshakeContext>();
    auto pair = make_memory_connection_pair(kPeerAddr, kOwnAddr);  // first: the peer's side
    test_support::CapturedLog log;
    bool ended = false;
    ASSERT_TRUE(rig.tasks.try_spawn(c.peer(pair.first)));
    ASSERT_TRUE(rig.tasks.try_spawn(run_handler(pair.second, options, ended)));
    rig.ctx.poll();
    if (c.wait > 0s) {
      rig.advance(c.wait - 1ms);
      EXPECT_FALSE(ended);
      EXPECT_TRUE(pair.first->is_open());
      rig.advance(1ms);
    }
    EXPECT_TRUE(ended);
    EXPECT_TRUE(log.has(c.line, Level::error)) << c.line;
    if (c.peer_sees) {
      EXPECT_EQ(pair.first->close_error(), c.peer_sees);
    }
    EXPECT_FALSE(pair.second->is_open());
  }
}

// ---- Over QUIC on loopback, with the handler's limits on a test clock ---------------------

struct Node {
  explicit Node(std::uint8_t seed, std::shared_ptr<QuicTransport> table = nullptr)
      : key(std::make_shared<const crypto::Ed25519KeyPair>(testing::test_keypair(seed))),
        transport(std::move(table)),
        peers(std::make_shared<PeerManager>(
            nullptr, key, [] { return PeerClock::now(); }, [this] { return transport; })),
        ctx(std::make_shared<HandshakeContext>()) {
    peers->hooks().own_node_id = [this] { return id(); };
    ctx->genesis_hash.fill(0x11);
    ctx->slot_zero_unix_ms = 1'600'000'000'000;
    ctx->cluster_id.fill(0x22);
    ctx->config_fingerprint = [](const Bytes32& genesis) { return genesis; };
    ctx->evidence = &evidence;
    ctx->replay_cache = &replay;
    ctx->identity_failures = &identity_failures;
    ctx->spawn = [](Task<void>) {};
  }
  std::string id() const { return util::base58_encode(key->public_key); }

  std::shared_ptr<const crypto::Ed25519KeyPair> key;
  std::shared_ptr<QuicTransport> transport;
  std::shared_ptr<PeerManager> peers;
  std::shared_ptr<HandshakeContext> ctx;
  ExternalAddrEvidence evidence;
  HandshakeReplayCache replay{16};
  std::atomic<std::uint64_t> identity_failures{0};
};

template <class F>
bool eventually(F condition) {
  const auto deadline = std::chrono::steady_clock::now() + quic::testing::kBound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The fake request handler: reports "<peer id>:<request>".
Task<void> record_request(runtime::Channel<std::string>* channel, BiStreamRequest request) {
  auto read = co_await request.stream.recv->read_to_end(64);
  std::string text = request.peer_id + ":" + (read ? std::string(read->begin(), read->end()) : std::string("?"));
  co_await channel->send(std::move(text));
}

class InboundQuicTest : public ::testing::Test {
 protected:
  InboundQuicTest() : dir_("velta-inbound"), pins_(dir_.path()) {
    runtime::RuntimeOptions options;
    options.worker_threads = 2;
    options.test_clock = clock_;
    runtime_ = std::move(*runtime::Runtime::create(options));
    certificate_ = quic::testing::make_certificate(dir_, "server");
    tasks_ = std::make_unique<runtime::TaskGroup>(runtime_->executor(), 8);
  }
  ~InboundQuicTest() override {
    for (auto& endpoint : endpoints_) endpoint->close();
    // Connection tasks use the fixture's members until they end.
    EXPECT_TRUE(eventually([&] { return slots_.addresses() == 0; }));
    runtime_->block_on(tasks_->stop());
  }

  // The listener with handle_connection behind it.
  void start() {
    quic::ServerConfig config;
    config.identity = *quic::load_certs_and_key(certificate_.cert_path, certificate_.key_path);
    auto endpoint = quic::Endpoint::bind_unified(runtime_->executor(), quic::testing::loopback(), std::move(config),
                                                 quic::testing::QuicFixture::client_config());
    ASSERT_TRUE(endpoint);
    server_ = *endpoint;
    endpoints_.push_back(server_);
    options_->identity = server_node_.key;
    options_->peers = server_node_.peers;
    options_->handshake = server_node_.ctx;
    options_->own_cert_hash = certificate_.sha256;
    options_->pins = &pins_;
    options_->bi_stream_handler = [channel = &requests_](BiStreamRequest request) {
      return record_request(channel, std::move(request));
    };
    auto config_copy = std::make_shared<node::NodeConfig>();
    config_copy->is_validator = true;
    options_->config = config_copy;
    options_->own_stake = [](std::string) -> Task<std::uint64_t> { co_return 5'000'000'000; };
    ListenerOptions listener;
    listener.local = listener_address(std::nullopt, server_->local_address().port);
    listener.handler = inbound_connection_handler(options_);
    listener.slots = &slots_;
    listener.max_conns_per_ip = 8;
    ASSERT_TRUE(tasks_->try_spawn(start_network_listener(server_, std::move(listener))));
  }

  // Reads the streams the server opens, so the announcement can be seen.
  std::shared_ptr<quic::Endpoint> client() {
    auto config = quic::testing::QuicFixture::client_config();
    config.accept_peer_streams = true;
    auto endpoint = quic::Endpoint::bind_client(runtime_->executor(), quic::testing::loopback(), config);
    EXPECT_TRUE(endpoint);
    endpoints_.push_back(*endpoint);
    return *endpoint;
  }

  template <class T>
  T run(Task<T> task) {
    return runtime_->block_on(std::move(task));
  }

  test_support::TempDir dir_;
  PinStoreCache pins_;
  std::shared_ptr<runtime::TestClock> clock_ = std::make_shared<runtime::TestClock>();
  std::unique_ptr<runtime::Runtime> runtime_;
  quic::testing::TestCertificate certificate_;
  Node server_node_{1, std::make_shared<QuicTransport>()};
  std::shared_ptr<InboundHandlerOptions> options_ = std::make_shared<InboundHandlerOptions>();
  InboundConnSlots slots_;
  runtime::Channel<std::string> requests_{16};
  std::shared_ptr<quic::Endpoint> server_;
  std::vector<std::shared_ptr<quic::Endpoint>> endpoints_;
  std::unique_ptr<runtime::TaskGroup> tasks_;
};

TEST_F(InboundQuicTest, ATlsOnlyPeerIsClosedAtTheHandshakeLimitAndItsSlotFreed) {
  test_support::CapturedLog log;
  start();
  auto c = client();
  auto connection = run(c->connect(server_->local_address(), "127.0.0.1"));
  ASSERT_TRUE(connection);
  // The handler's limit is the only timer on the clock once the TLS handshake is done.
  ASSERT_TRUE(eventually([&] { return log.contains("[Connection Handler] New connection from") && clock_->pending() == 1; }));
  EXPECT_EQ(slots_.active(IpAddr::v4({127, 0, 0, 1})), 1u);
  run(clock_->advance(60s));
  ASSERT_TRUE(eventually([&] { return !(*connection)->is_open(); }));
  EXPECT_EQ((*connection)->close_error(), (ConnectionError{ConnectionErrorKind::ApplicationClosed, 1, "handshake timeout"}));
  EXPECT_TRUE(eventually([&] { return slots_.addresses() == 0; }));
}

Task<Result<HandshakeResponse, std::string>> client_handshake(std::shared_ptr<QuicConnection> connection, Node& node,
                                                              SocketAddr own, SocketAddr server, Bytes32 server_cert) {
  auto bi = co_await connection->open_bi();
  HandshakeClientArgs args;
  args.advertised_quic_addr = own.to_string();
  args.peer_addr = server;
  args.send = std::move(bi->send);
  args.recv = std::make_shared<RecvSlot>(std::move(bi->recv));
  args.identity = node.key;
  args.peers = node.peers;
  args.observed_peer_cert_hash = server_cert;
  co_return co_await handshake_client(std::move(args), node.ctx);
}

Task<void> send_request(std::shared_ptr<QuicConnection> connection, std::string text) {
  auto bi = co_await connection->open_bi();
  (void)co_await bi->send->write_all(Bytes(text.begin(), text.end()));
  (void)co_await bi->send->finish();
}

Task<std::optional<GossipEnvelope>> receive_announcement(std::shared_ptr<QuicConnection> connection) {
  auto stream = co_await connection->accept_uni();
  if (!stream) co_return std::nullopt;
  auto bytes = co_await (*stream)->read_to_end(1 << 20);
  if (!bytes) co_return std::nullopt;
  auto envelope = decode_envelope(ByteView(bytes->data(), bytes->size()));
  if (!envelope) co_return std::nullopt;
  co_return std::move(*envelope);
}

TEST_F(InboundQuicTest, AFullHandshakeRegistersThePeerAndServesItsStreams) {
  test_support::CapturedLog log;
  start();
  Node peer(2);
  auto c = client();
  auto connection = run(c->connect(server_->local_address(), "127.0.0.1"));
  ASSERT_TRUE(connection);
  auto response = run(client_handshake(*connection, peer, c->local_address(), server_->local_address(), certificate_.sha256));
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(util::base58_encode(response->node_pubkey), server_node_.id());

  // Registered in the registry and the transport's table, rewarded.
  ASSERT_TRUE(eventually([&] { return server_node_.peers->peer_connection(peer.id()) != nullptr; }));
  {
    auto table = run(server_node_.transport->active_connections.read());
    ASSERT_EQ(table->count(peer.id()), 1u);
    EXPECT_EQ(table->at(peer.id())->identity(), server_node_.peers->peer_connection(peer.id())->identity());
  }
  auto record = *server_node_.peers->peers().get(peer.id());
  EXPECT_EQ(record.validator_pubkey, peer.id());
  EXPECT_TRUE(eventually([&] { return server_node_.peers->peers().get(peer.id())->score.load() >= 10; }));

  // This node announced itself on a unidirectional stream.
  auto announcement = run(receive_announcement(*connection));
  ASSERT_TRUE(announcement);
  auto* data = std::get_if<gossip::ValidatorAnnouncement>(&announcement->data);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->validator_id, server_node_.id());
  EXPECT_EQ(data->stake, 5'000'000'000u);
  EXPECT_EQ(data->status, "active");

  // Later bidirectional streams reach the request handler with the peer's id.
  run(send_request(*connection, "GET_PEERS\n"));
  EXPECT_EQ(run(requests_.recv()), peer.id() + ":GET_PEERS\n");
  EXPECT_EQ(slots_.active(IpAddr::v4({127, 0, 0, 1})), 1u);

  // A close by the peer ends both loops: the registry forgets the connection, the slot is free.
  (*connection)->close(0, "done");
  EXPECT_TRUE(eventually([&] { return slots_.addresses() == 0; }));
  EXPECT_EQ(server_node_.peers->peer_connection(peer.id()), nullptr);
  EXPECT_TRUE(log.has("🔒 Connection closed by peer " + peer.id() + ": ApplicationClosed", Level::debug));
  EXPECT_FALSE(log.contains("BI-stream error"));
  EXPECT_TRUE(log.has("🔚 Unidirectional stream acceptor terminated for peer " + peer.id(), Level::warn));
}

TEST_F(InboundQuicTest, APinBoundToAnotherNodeIdRefusesTheHandshake) {
  start();
  Node peer(3);
  auto c = client();
  const std::string peer_addr = c->local_address().to_string();
  PinRecord pin{peer_addr, std::string(64, 'a'), 1, 1, std::string("SomeOtherNode")};
  record_tofu_pin(peer_addr, pin, pins_);
  const auto failures = IDENTITY_BINDING_FAILURES.load();
  auto connection = run(c->connect(server_->local_address(), "127.0.0.1"));
  ASSERT_TRUE(connection);
  auto response = run(client_handshake(*connection, peer, c->local_address(), server_->local_address(), certificate_.sha256));
  ASSERT_TRUE(response) << response.error();
  ASSERT_TRUE(eventually([&] { return !(*connection)->is_open(); }));
  EXPECT_EQ((*connection)->close_error(),
            (ConnectionError{ConnectionErrorKind::ApplicationClosed, 1, "identity binding failed"}));
  EXPECT_EQ(IDENTITY_BINDING_FAILURES.load(), failures + 1);
  EXPECT_EQ(server_node_.peers->peer_connection(peer.id()), nullptr);
  EXPECT_TRUE(eventually([&] { return slots_.addresses() == 0; }));
}

Task<void> open_unfinished_request(std::shared_ptr<QuicConnection> connection, std::unique_ptr<SendStream>& keep) {
  auto bi = co_await connection->open_bi();
  Bytes partial(1, 'G');
  (void)co_await bi->send->write_all(partial);
  keep = std::move(bi->send);
}

TEST_F(InboundQuicTest, RequestsBeyondTheTaskBoundAreSkipped) {
  test_support::CapturedLog log;
  options_->limits.max_bi_stream_tasks = 1;
  start();
  Node peer(4);
  auto c = client();
  auto connection = run(c->connect(server_->local_address(), "127.0.0.1"));
  ASSERT_TRUE(connection);
  ASSERT_TRUE(run(client_handshake(*connection, peer, c->local_address(), server_->local_address(), certificate_.sha256)));
  std::unique_ptr<SendStream> unfinished;  // its request task holds the only place
  run(open_unfinished_request(*connection, unfinished));
  ASSERT_TRUE(eventually([&] { return log.count("🔄 New BI stream from peer " + peer.id()) == 1; }));
  run(send_request(*connection, "GET_PEERS\n"));
  EXPECT_TRUE(eventually([&] { return log.contains("from " + peer.id() + " skipped: 1 request tasks running"); }));
  (void)run(unfinished->finish());
  EXPECT_EQ(run(requests_.recv()), peer.id() + ":G");
  EXPECT_FALSE(requests_.try_recv());
}

}  // namespace
}  // namespace velta::network::inbound_handler_tests
