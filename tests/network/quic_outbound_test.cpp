#include "network/quic_outbound.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "metrics/metrics.hpp"
#include "network/gossip_message.hpp"
#include "network/memory_connection.hpp"
#include "network/peer_manager.hpp"
#include "network/peer_reconnection.hpp"
#include "network/quic/quic_test_support.hpp"
#include "network/quic_client.hpp"
#include "runtime/channel.hpp"
#include "runtime/task_group.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_env.hpp"
#include "util/base58.hpp"

namespace velta::network {
namespace {

using runtime::Task;
using quic::testing::QuicFixture;

std::uint64_t handshake_failures() { return metrics::metric_cells().handshake_failures_total.load(); }

std::shared_ptr<HandshakeContext> test_handshake_context() {
  auto ctx = std::make_shared<HandshakeContext>();
  ctx->genesis_hash.fill(0x11);
  ctx->slot_zero_unix_ms = 1'600'000'000'000;
  ctx->cluster_id.fill(0x22);
  ctx->config_fingerprint = [](const Bytes32& genesis) { return genesis; };
  ctx->spawn = [](Task<void>) {};
  return ctx;
}

std::shared_ptr<const crypto::Ed25519KeyPair> node_key(std::uint8_t seed) {
  return std::make_shared<const crypto::Ed25519KeyPair>(
      crypto::ed25519_keypair_from_seed(std::array<std::uint8_t, 32>{seed}));
}

std::shared_ptr<PeerManager> node_registry(std::shared_ptr<const crypto::Ed25519KeyPair> key,
                                           std::shared_ptr<QuicTransport> transport) {
  auto manager = std::make_shared<PeerManager>(nullptr, key, PeerManager::Now{}, [transport] { return transport; });
  auto& hooks = manager->hooks();
  hooks.own_node_id = [id = util::base58_encode(key->public_key)] { return id; };
  hooks.broadcast = [](GossipMessage) -> Task<Result<void, GossipError>> { co_return Result<void, GossipError>{}; };
  return manager;
}

// The accepting node: answers the first bi-stream of every connection with respond_handshake
// (or with `reply` when set) and keeps its connections open.
struct ServingNode {
  std::shared_ptr<const crypto::Ed25519KeyPair> key = node_key(7);
  std::shared_ptr<PeerManager> peers = node_registry(key, std::make_shared<QuicTransport>());
  std::shared_ptr<HandshakeContext> ctx = test_handshake_context();
  Hash32 cert_hash{};
  std::optional<std::string> reply;
  // Its own pins: it sees no client certificate, so binding a client's node id is deferred.
  std::unique_ptr<PinStoreCache> pins;
  std::mutex mutex;
  runtime::Channel<Status> bindings;
  std::vector<std::shared_ptr<QuicConnection>> connections;

  std::string id() const { return util::base58_encode(key->public_key); }
};

Task<void> serve_handshake(quic::Incoming incoming, ServingNode* node) {
  auto established = co_await incoming.established();
  if (!established) co_return;
  auto connection = *established;
  {
    std::lock_guard lock(node->mutex);
    node->connections.push_back(connection);
  }
  auto bi = co_await connection->accept_bi();
  if (!bi) co_return;
  if (node->reply) {
    const std::vector<std::uint8_t> bytes(node->reply->begin(), node->reply->end());
    (void)co_await bi->recv->read_to_end(1 << 16);
    if (co_await bi->send->write_all(bytes)) (void)co_await bi->send->finish();
    co_return;
  }
  HandshakeServerArgs args;
  args.send = std::move(bi->send);
  args.recv = std::make_shared<RecvSlot>(std::move(bi->recv));
  args.peer_addr = connection->remote_address();
  args.identity = node->key;
  args.peers = node->peers;
  args.local_cert_hash = node->cert_hash;
  auto request = co_await respond_handshake(std::move(args), node->ctx);
  if (!request) co_return;
  auto bound = bind_node_id(node->id(), connection->remote_address().to_string(),
                            util::base58_encode(request->node_pubkey), *node->pins);
  (void)node->bindings.try_send(std::move(bound));
}

Task<void> serve_all(std::shared_ptr<quic::Endpoint> endpoint, runtime::TaskGroup* group, ServingNode* node) {
  while (auto incoming = co_await endpoint->accept()) group->try_spawn(serve_handshake(std::move(*incoming), node));
}

class QuicOutboundTest : public QuicFixture {
 protected:
  QuicOutboundTest() {
    server_endpoint_ = server();
    serving_.cert_hash = certificate_.sha256;
    serving_.pins = std::make_unique<PinStoreCache>(dir_.sub("server"));
    group_ = std::make_unique<runtime::TaskGroup>(runtime_->executor(), 64);
    group_->try_spawn(serve_all(server_endpoint_, group_.get(), &serving_));
  }
  ~QuicOutboundTest() override {
    server_endpoint_->close();
    run(group_->stop());
  }

  // A connecting node with a pin cache under `folder` of the test folder.
  std::shared_ptr<QuicOutbound> client_node(const std::string& folder) {
    caches_.push_back(std::make_unique<PinStoreCache>(dir_.sub(folder)));
    auto outbound = std::make_shared<QuicOutbound>();
    outbound->transport = std::make_shared<QuicTransport>();
    outbound->identity = node_key(9);
    outbound->own_id = util::base58_encode(outbound->identity->public_key);
    outbound->peers = node_registry(outbound->identity, outbound->transport);
    outbound->handshake = test_handshake_context();
    auto endpoint = client();
    outbound->own_address = endpoint->local_address().to_string();
    outbound->endpoint = [endpoint, this]() -> Result<std::shared_ptr<quic::Endpoint>> {
      ++endpoint_requests_;
      return endpoint;
    };
    outbound->pins = caches_.back().get();
    return outbound;
  }

  std::string server_address() const { return server_endpoint_->local_address().to_string(); }

  std::shared_ptr<QuicConnection> table_entry(const QuicOutbound& outbound, const std::string& id) {
    return run([&]() -> Task<std::shared_ptr<QuicConnection>> {
      auto table = co_await outbound.transport->active_connections.read();
      auto it = table->find(id);
      co_return it == table->end() ? nullptr : it->second;
    }());
  }

  ServingNode serving_;
  std::shared_ptr<quic::Endpoint> server_endpoint_;
  std::unique_ptr<runtime::TaskGroup> group_;
  std::vector<std::unique_ptr<PinStoreCache>> caches_;
  std::atomic<int> endpoint_requests_{0};
};

TEST_F(QuicOutboundTest, TwoNodesLinkWithAPinnedCertificateAndRegisterTheConnection) {
  auto outbound = client_node("first");
  mark_relay_routed(server_endpoint_->local_address(), true);  // an earlier relayed link
  const auto failures = handshake_failures();
  test_support::CapturedLog log;
  auto linked = run(connect_and_handshake(outbound, server_address()));
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ(*linked, serving_.id());
  EXPECT_EQ(handshake_failures(), failures);
  EXPECT_TRUE(log.has("🤝 ✅ Successful handshake with " + server_address() + " (ID: " + serving_.id() + ")",
                      util::log::Level::info));
  EXPECT_TRUE(log.has("🔗 [QUIC] Registered active connection for " + serving_.id(), util::log::Level::info));
  auto bound = run(serving_.bindings.recv());
  ASSERT_TRUE(bound);
  EXPECT_TRUE(*bound) << "the accepting side defers the binding";
  EXPECT_TRUE(log.has("🕒 TOFU node-id binding deferred for " + outbound->own_address + " -> " + outbound->own_id +
                          " (pin not learned yet)",
                      util::log::Level::debug));

  outbound->pins->flush();
  const PinStore global = PinStore::load(dir_.sub("first") + "/" + pin_file_path("global"));
  ASSERT_EQ(global.entries.size(), 1u);
  const PinRecord& pin = global.entries.begin()->second;
  EXPECT_EQ(pin.addr, server_address());
  EXPECT_EQ(pin.sha256_fp, pin_fingerprint_hex(certificate_.sha256));
  EXPECT_EQ(pin.node_id, serving_.id()) << "the handshake bound the pin";

  auto entry = table_entry(*outbound, serving_.id());
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->is_open());
  EXPECT_EQ(outbound->peers->peer_connection(serving_.id()), entry) << "the registry selected the same connection";
  EXPECT_FALSE(is_relay_routed(server_endpoint_->local_address())) << "a direct link clears the relay mark";
}

struct PinCase {
  const char* name;
  std::optional<std::string> stored_fp;  // none: the server's own fingerprint
  std::optional<std::string> stored_node;  // none: the server's id
  std::optional<std::string> rotation;
  std::optional<std::string> error;  // none: linked
  std::uint64_t handshake_failures = 0;
  std::uint64_t identity_failures = 0;
};

TEST_F(QuicOutboundTest, PinnedCertificatesAndNodeIdBindings) {
  const std::string other_fp(64, 'a');
  const PinCase cases[] = {
      {"changed certificate", other_fp, {}, std::nullopt, "TOFU pin mismatch", 1, 0},
      {"rotation \" YES \"", other_fp, {}, " YES ", {}, 0, 0},
      {"rotation \"on\"", other_fp, {}, "on", "TOFU pin mismatch", 1, 0},
      {"bound to this peer", {}, {}, std::nullopt, {}, 0, 0},
      {"bound to another node", {}, std::string("AnotherNode"), std::nullopt, "TOFU identity mismatch", 0, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ScopedEnv env("ALLOW_TOFU_PIN_ROTATION", c.rotation);
    auto outbound = client_node("case" + std::to_string(n++));
    PinRecord stored{server_address(), c.stored_fp.value_or(pin_fingerprint_hex(certificate_.sha256)), 100, 100,
                     c.stored_node.value_or(serving_.id())};
    record_tofu_pin(server_address(), stored, *outbound->pins);
    const auto failures = handshake_failures();
    const auto identity = IDENTITY_BINDING_FAILURES.load();

    auto linked = run(connect_and_handshake(outbound, server_address()));

    EXPECT_EQ(handshake_failures() - failures, c.handshake_failures);
    EXPECT_EQ(IDENTITY_BINDING_FAILURES.load() - identity, c.identity_failures);
    const PinRecord after = outbound->pins->load(pin_file_path("global")).entries.at(server_address());
    if (c.error) {
      ASSERT_FALSE(linked);
      EXPECT_NE(linked.error().find(*c.error), std::string::npos) << linked.error();
      EXPECT_EQ(after.sha256_fp, stored.sha256_fp) << "a refusal writes nothing";
      EXPECT_EQ(after.node_id, stored.node_id);
      EXPECT_FALSE(table_entry(*outbound, serving_.id()));
    } else {
      ASSERT_TRUE(linked) << linked.error();
      EXPECT_EQ(after.sha256_fp, pin_fingerprint_hex(certificate_.sha256));
      EXPECT_EQ(after.node_id, serving_.id());
      EXPECT_EQ(after.learned_at, 100u) << "kept by a confirmation and a rotation";
      EXPECT_TRUE(table_entry(*outbound, serving_.id()));
    }
  }
}

TEST_F(QuicOutboundTest, AddressesThatAreNoSocketAddressFailWithoutTraffic) {
  auto outbound = client_node("names");
  test_support::CapturedLog log;
  for (const std::string address : {"localhost:9000", "127.0.0.1", "node.example:9011"}) {
    auto linked = run(connect_and_handshake(outbound, address));
    ASSERT_FALSE(linked);
    EXPECT_TRUE(linked.error().starts_with("❌ Invalid QUIC address '" + address + "': ")) << linked.error();
  }
  EXPECT_EQ(endpoint_requests_, 0);
  EXPECT_FALSE(log.contains("trying relay"));
}

TEST_F(QuicOutboundTest, ASilentPeerFallsBackToTheRelayWhichNamesTheDirectReason) {
  auto outbound = client_node("silent");
  outbound->direct_timeout = std::chrono::milliseconds(1);  // the peer never answers
  auto silent = client();  // a socket that answers nothing
  const std::string address = silent->local_address().to_string();
  test_support::CapturedLog log;
  auto linked = run(connect_and_handshake(outbound, address));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "❌ QUIC to " + address + " failed: direct QUIC timed out (no relay peer)");
  EXPECT_TRUE(log.has("🔀 Direct QUIC to " + address + " failed (direct QUIC timed out), trying relay",
                      util::log::Level::warn));
}

TEST_F(QuicOutboundTest, AFailedHandshakeCountsOnceAndRegistersNothing) {
  serving_.reply = "not a handshake response";
  auto outbound = client_node("refused");
  const auto failures = handshake_failures();
  auto linked = run(connect_and_handshake(outbound, server_address()));
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().starts_with("❌ Handshake with " + server_address() + " failed: ")) << linked.error();
  EXPECT_EQ(handshake_failures() - failures, 1u);
  EXPECT_FALSE(outbound->peers->peers().contains(serving_.id()));
  EXPECT_FALSE(table_entry(*outbound, serving_.id()));
}

TEST_F(QuicOutboundTest, TheDialHookReconnectsARegistryPeer) {
  auto outbound = client_node("dial");
  auto& manager = *outbound->peers;
  manager.hooks().dial = make_quic_dialer(outbound->handshake, outbound->endpoint, outbound->pins);
  const std::string alias = "bootstrap_" + server_address();
  manager.peers().insert_or_assign(
      alias, PeerInfo::with_addresses(alias, server_endpoint_->local_address(), std::nullopt, manager.now()));
  auto connection = run(reconnect_peer(alias, outbound->peers, nullptr));
  ASSERT_TRUE(connection) << connection.error();
  EXPECT_TRUE((*connection)->is_open());
  EXPECT_EQ(manager.peer_connection(serving_.id()), *connection) << "registered under the proved id";
  EXPECT_TRUE(outbound->pins->load(pin_file_path("global")).entries.contains(server_address()));
}

struct PoolCase {
  const char* name;
  std::size_t before;
  bool known_id;
  std::size_t after;
  bool first_evicted;
};

TEST(PoolActiveConnection, OneEvictionMakesRoomForANewPeerOnly) {
  const PoolCase cases[] = {
      {"full table, new peer", kMaxPooledConnections, false, kMaxPooledConnections, true},
      {"full table, known peer", kMaxPooledConnections, true, kMaxPooledConnections, false},
      {"room left", kMaxPooledConnections - 1, false, kMaxPooledConnections, false},
  };
  const auto old_connection = make_memory_connection();
  const auto new_connection = make_memory_connection();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionTable table;
    for (std::size_t i = 0; i < c.before; ++i) table.emplace(fmt::format("peer{:05}", i), old_connection);
    const std::string first = table.begin()->first;
    const std::string id = c.known_id ? "peer00007" : "zz-new";
    pool_active_connection(table, id, new_connection);
    EXPECT_EQ(table.size(), c.after);
    EXPECT_EQ(table.at(id), new_connection);
    EXPECT_EQ(!table.contains(first), c.first_evicted);
  }
}

}  // namespace
}  // namespace velta::network
