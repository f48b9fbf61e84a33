#include "network/handshake.hpp"

#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "network/handshake_follow_up.hpp"
#include "network/memory_connection.hpp"
#include "network/peer_manager.hpp"
#include "runtime/testing.hpp"
#include "testing/captured_log.hpp"
#include "util/base58.hpp"

namespace velta::network {
namespace {

using namespace std::chrono_literals;
using runtime::Task;

constexpr std::uint64_t kNow = 1'700'000'000;
const SocketAddr kClientAddr = *SocketAddr::parse("44.0.0.1:40000");
const SocketAddr kServerAddr = *SocketAddr::parse("44.0.0.2:9001");

// One node of a handshake: its key, registry and context, with counters of its own.
struct HandshakeNode {
  explicit HandshakeNode(std::uint8_t seed)
      : key(std::make_shared<const crypto::Ed25519KeyPair>(
            crypto::ed25519_keypair_from_seed(std::array<std::uint8_t, 32>{seed}))),
        peers(std::make_shared<PeerManager>(
            nullptr, nullptr, [] { return PeerClock::time_point{} + 1000h; },
            [] { return std::shared_ptr<QuicTransport>(); })),
        ctx(std::make_shared<HandshakeContext>()) {
    ctx->genesis_hash.fill(0x11);
    ctx->slot_zero_unix_ms = 1'600'000'000'000;
    ctx->cluster_id.fill(0x22);
    ctx->config_fingerprint = [](const Bytes32& genesis) {
      Bytes32 f = genesis;
      f[0] ^= 0xFF;
      return f;
    };
    ctx->unix_now_secs = [] { return kNow; };
    ctx->evidence = &evidence;
    ctx->replay_cache = &replay;
    ctx->identity_failures = &identity_failures;
    ctx->spawn = [this](Task<void>) { ++spawned; };
  }

  std::string id() const { return util::base58_encode(key->public_key); }

  std::shared_ptr<const crypto::Ed25519KeyPair> key;
  std::shared_ptr<PeerManager> peers;
  std::shared_ptr<HandshakeContext> ctx;
  ExternalAddrEvidence evidence;
  HandshakeReplayCache replay{16};
  std::atomic<std::uint64_t> identity_failures{0};
  int spawned = 0;
};

// Runs respond_handshake on `server` against a client that writes `bytes` and finishes.
Result<HandshakeRequest, std::string> serve_request(HandshakeNode& server, const Bytes& bytes,
                                            std::optional<Bytes32> observed_cert = std::nullopt) {
  auto pair = make_memory_connection_pair(kServerAddr, kClientAddr);
  return runtime::run_to_completion([&]() -> Task<Result<HandshakeRequest, std::string>> {
    auto bi = co_await pair.first->open_bi();
    EXPECT_TRUE(co_await bi->send->write_all(bytes));
    EXPECT_TRUE(co_await bi->send->finish());
    auto served = co_await pair.second->accept_bi();
    HandshakeServerArgs args;
    args.send = std::move(served->send);
    args.recv = std::make_shared<RecvSlot>(std::move(served->recv));
    args.peer_addr = kClientAddr;
    args.advertised_quic_addr = "44.0.0.2:9001";
    args.identity = server.key;
    args.peers = server.peers;
    args.actual_quic_port = 9001;
    args.observed_peer_cert_hash = observed_cert;
    co_return co_await respond_handshake(std::move(args), server.ctx);
  }());
}

Bytes encode_request(const HandshakeRequest& request) { return *encode_handshake_request(request); }

HandshakeRequest handshake_request_of(HandshakeNode& client) {
  return build_handshake_request(*client.key, kServerAddr.ip, std::string("44.0.0.1:9001"), std::nullopt,
                                 *client.ctx);
}

struct RequestCase {
  const char* name;
  std::function<void(HandshakeRequest&)> mutate;
  bool resign = true;
  std::optional<Bytes32> observed_cert = std::nullopt;
  std::optional<std::string> error = std::nullopt;  // none: accepted
  std::uint64_t identity_failures = 0;
};

TEST(RespondHandshake, RefusalsInCheckOrder) {
  Bytes32 zero_key{};
  const RequestCase cases[] = {
      {"accepted", [](HandshakeRequest&) {}, true, {}, {}},
      {"60 s behind passes", [](HandshakeRequest& r) { r.timestamp = kNow - 60; }, true, {}, {}},
      {"61 s ahead", [](HandshakeRequest& r) { r.timestamp = kNow + 61; }, true, {}, "Server: clock skew"},
      {"skew before cluster", [](HandshakeRequest& r) { r.timestamp = kNow - 61; r.cluster_id[0] ^= 1; }, true, {},
       "Server: clock skew"},
      {"cluster before protocol", [](HandshakeRequest& r) { r.cluster_id[0] ^= 1; r.protocol_version = 6; }, true,
       {}, "Server: cluster_id mismatch - foreign cluster rejected"},
      {"protocol 6", [](HandshakeRequest& r) { r.protocol_version = 6; }, true, {},
       "Server: protocol_version mismatch (remote=6, local=7)"},
      {"genesis before signature", [](HandshakeRequest& r) { r.genesis_hash[0] ^= 1; }, false, {},
       "Server: genesis hash mismatch – rejecting peer"},
      {"slot length of an rpc client", [](HandshakeRequest& r) { r.slot_duration_ms = 500; r.node_role = NodeRole::Rpc; },
       true, {}, "Server: slot_duration_ms mismatch (local=400, remote=500)"},
      {"slot length of a wallet", [](HandshakeRequest& r) { r.slot_duration_ms = 500; r.node_role = NodeRole::Wallet; },
       true, {}, {}},
      {"slot length of an exchange", [](HandshakeRequest& r) { r.slot_duration_ms = 500; r.node_role = NodeRole::Exchange; },
       true, {}, {}},
      {"no slot zero", [](HandshakeRequest& r) { r.slot_zero_unix_ms = 0; }, true, {},
       "Server: missing slot_zero_unix_ms (local=1600000000000, remote=0)"},
      {"slot zero 1000 ms off", [](HandshakeRequest& r) { r.slot_zero_unix_ms += 1000; }, true, {}, {}},
      {"slot zero 1001 ms off", [](HandshakeRequest& r) { r.slot_zero_unix_ms += 1001; }, true, {},
       "Server: slot_zero_unix_ms mismatch (local=1600000000000, remote=1600000001001, delta_ms=1001, "
       "tolerance_ms=1000)"},
      {"ticks", [](HandshakeRequest& r) { r.ticks_per_slot = 8; }, true, {},
       "Server: ticks_per_slot mismatch (local=16, remote=8)"},
      {"epoch length", [](HandshakeRequest& r) { r.slots_per_epoch = 1; }, true, {},
       "Server: slots_per_epoch mismatch (local=172800, remote=1)"},
      {"fingerprint", [](HandshakeRequest& r) { r.config_fingerprint.fill(0xAB); }, true, {},
       "Server: config fingerprint mismatch (local=ee11111111111111111111111111111111111111111111111111111111111111, "
       "remote=abababababababababababababababababababababababababababababababab)"},
      {"bad key", [&](HandshakeRequest& r) { r.node_pubkey = zero_key; }, false, {}, "Cannot decompress Edwards point"},
      {"bad signature", [](HandshakeRequest& r) { r.signature[63] = 0x20; }, false, {}, "signature error"},
      {"wrong signature", [](HandshakeRequest& r) { r.quic_port = 1; }, false, {}, "Server: sig verify failed"},
      {"certless with an observed certificate", [](HandshakeRequest&) {}, true, Bytes32{7},
       "Identity binding failed: missing transport_cert_hash", 1},
      {"other certificate", [](HandshakeRequest& r) { r.transport_cert_hash = Bytes32{8}; }, true, Bytes32{7},
       "Identity binding failed: transport cert mismatch (possible MITM)", 1},
      {"matching certificate", [](HandshakeRequest& r) { r.transport_cert_hash = Bytes32{7}; }, true, Bytes32{7}, {}},
  };
  for (const auto& c : cases) {
    HandshakeNode client(1), server(2);
    server.ctx->allowlisted = [](const std::string&) { return false; };  // the server makes no allowlist check
    HandshakeRequest request = handshake_request_of(client);
    c.mutate(request);
    if (c.resign) request.signature = sign_handshake(*client.key, signed_fields(request));
    auto result = serve_request(server, encode_request(request), c.observed_cert);
    if (c.error) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name;
      EXPECT_FALSE(server.peers->peers().contains(client.id())) << c.name;
    } else {
      EXPECT_TRUE(result) << c.name << ": " << (result ? "" : result.error());
    }
    EXPECT_EQ(server.identity_failures.load(), c.identity_failures) << c.name;
  }
}

TEST(RespondHandshake, IdentityRejectionsRaiseTheCounterTheHealthReportShows) {
  HandshakeNode client(1), server(2);
  server.ctx->identity_failures = &IDENTITY_BINDING_FAILURES;
  const std::uint64_t before = IDENTITY_BINDING_FAILURES.load();
  auto result = serve_request(server, encode_request(handshake_request_of(client)), Bytes32{7});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Identity binding failed: missing transport_cert_hash");
  EXPECT_EQ(IDENTITY_BINDING_FAILURES.load(), before + 1);
}

TEST(RespondHandshake, SizesAndEmptyStreams) {
  HandshakeNode client(1);
  const Bytes valid = encode_request(handshake_request_of(client));
  Bytes padded = valid;
  padded.resize(valid.size() + 100, 0xEE);
  const std::pair<Bytes, std::optional<std::string>> cases[] = {
      {Bytes{}, "Server: empty handshake"},
      {Bytes(32'769, 0), "Server: read failed: stream longer than the read limit"},
      {Bytes(40'000, 0), "Server: read failed: stream longer than the read limit"},
      {Bytes(valid.begin(), valid.begin() + 100), "io error: unexpected end of file"},
      {padded, std::nullopt},
  };
  for (const auto& [bytes, error] : cases) {
    HandshakeNode server(2);
    auto result = serve_request(server, bytes);
    if (error) {
      ASSERT_FALSE(result) << bytes.size();
      EXPECT_EQ(result.error(), *error);
    } else {
      EXPECT_TRUE(result) << (result ? "" : result.error());
    }
  }
}

TEST(RespondHandshake, ReplayedNonces) {
  HandshakeNode client(1), other(3), server(2);
  const HandshakeRequest request = handshake_request_of(client);
  ASSERT_TRUE(serve_request(server, encode_request(request)));
  auto again = serve_request(server, encode_request(request));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Server: replayed nonce");

  // A request that fails its signature still records its pair: resent, it is a replay.
  HandshakeRequest forged = handshake_request_of(client);
  forged.quic_port ^= 1;
  auto first = serve_request(server, encode_request(forged));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "Server: sig verify failed");
  auto resent = serve_request(server, encode_request(forged));
  ASSERT_FALSE(resent);
  EXPECT_EQ(resent.error(), "Server: replayed nonce");

  // The same nonce under another key is a new pair.
  HandshakeRequest same_nonce = handshake_request_of(other);
  same_nonce.nonce = request.nonce;
  same_nonce.signature = sign_handshake(*other.key, signed_fields(same_nonce));
  EXPECT_TRUE(serve_request(server, encode_request(same_nonce)));
}

TEST(HandshakeReplayCache, OldestPairLeavesFirstAndHitsDoNotRefresh) {
  HandshakeReplayCache cache(3);
  auto insert = [&](std::uint8_t n) {
    return runtime::run_to_completion(cache.check_and_insert(Bytes32{1}, Bytes32{n}));
  };
  EXPECT_TRUE(insert(1));
  EXPECT_TRUE(insert(2));
  EXPECT_TRUE(insert(3));
  EXPECT_FALSE(insert(1));  // a hit, not refreshed
  EXPECT_TRUE(insert(4));   // evicts 1
  EXPECT_TRUE(insert(1));
  EXPECT_FALSE(insert(3));
}

struct ResponseCase {
  const char* name;
  std::function<void(HandshakeResponse&)> mutate;
  bool resign = true;
  NodeRole client_role = NodeRole::Other;
  std::optional<Bytes32> observed_cert = std::nullopt;
  bool allowlisted = true;
  std::optional<std::size_t> raw_size = std::nullopt;  // send this many zero bytes instead
  std::optional<std::string> error = std::nullopt;
  std::uint64_t identity_failures = 0;
};

// The client's arguments over the stream pair `bi`, advertising 44.0.0.1:9001 to kServerAddr.
HandshakeClientArgs client_args(HandshakeNode& client, BiStream& bi) {
  HandshakeClientArgs args;
  args.advertised_quic_addr = "44.0.0.1:9001";
  args.peer_addr = kServerAddr;
  args.send = std::move(bi.send);
  args.recv = std::make_shared<RecvSlot>(std::move(bi.recv));
  args.identity = client.key;
  args.peers = client.peers;
  return args;
}

// Runs handshake_client on `client` against a server that answers the request it reads with a
// response built by `server`'s context and changed by `c`.
Result<HandshakeResponse, std::string> dial_server(HandshakeNode& client, HandshakeNode& server, const ResponseCase& c) {
  boost::asio::io_context io;
  auto pair = make_memory_connection_pair(kServerAddr, kClientAddr);
  auto fake_server = [&]() -> Task<void> {
    auto served = co_await pair.second->accept_bi();
    auto bytes = co_await served->recv->read_to_end(kHandshakeReadLimit);
    auto request = decode_handshake_request(*bytes);
    Bytes out;
    if (c.raw_size) {
      out.assign(*c.raw_size, 0);
    } else {
      HandshakeResponse response = build_handshake_response(*server.key, request->nonce, request->timestamp,
                                                            kClientAddr, std::nullopt, 9001, std::nullopt, *server.ctx);
      c.mutate(response);
      if (c.resign) response.signature = sign_handshake(*server.key, signed_fields(response));
      out = *encode_handshake_response(response);
    }
    (void)co_await served->send->write_all(out);
    (void)co_await served->send->finish();
  };
  boost::asio::co_spawn(io, fake_server(), boost::asio::detached);
  client.ctx->settings.role = c.client_role;
  const bool allow = c.allowlisted;
  client.ctx->allowlisted = [allow](const std::string&) { return allow; };
  return runtime::run_to_completion(io, [&]() -> Task<Result<HandshakeResponse, std::string>> {
    auto bi = co_await pair.first->open_bi();
    HandshakeClientArgs args = client_args(client, *bi);
    args.observed_peer_cert_hash = c.observed_cert;
    co_return co_await handshake_client(std::move(args), client.ctx);
  }());
}

TEST(HandshakeClient, RefusalsInCheckOrder) {
  Bytes32 zero_key{};
  const ResponseCase cases[] = {
      {"accepted", [](HandshakeResponse&) {}},
      {"nonce", [](HandshakeResponse& r) { r.nonce[0] ^= 1; }, true, NodeRole::Other, {}, true, {},
       "Client: nonce mismatch"},
      {"60 s later passes", [](HandshakeResponse& r) { r.timestamp += 60; }},
      {"61 s later", [](HandshakeResponse& r) { r.timestamp += 61; }, true, NodeRole::Other, {}, true, {},
       "Client: clock skew"},
      {"cluster before protocol", [](HandshakeResponse& r) { r.cluster_id[0] ^= 1; r.protocol_version = 6; }, true,
       NodeRole::Other, {}, true, {}, "Client: cluster_id mismatch - foreign cluster rejected"},
      {"protocol 6", [](HandshakeResponse& r) { r.protocol_version = 6; }, true, NodeRole::Other, {}, true, {},
       "Client: protocol_version mismatch (remote=6, local=7)"},
      {"genesis before signature", [](HandshakeResponse& r) { r.genesis_hash[0] ^= 1; }, false, NodeRole::Other, {},
       true, {}, "Client: genesis hash mismatch – rejecting peer"},
      {"slot length at an rpc node", [](HandshakeResponse& r) { r.slot_duration_ms = 500; }, true, NodeRole::Rpc, {},
       true, {}, "Client: slot_duration_ms mismatch (local=400, remote=500)"},
      {"slot length at a wallet", [](HandshakeResponse& r) { r.slot_duration_ms = 500; }, true, NodeRole::Wallet},
      {"slot length at an exchange", [](HandshakeResponse& r) { r.slot_duration_ms = 500; }, true,
       NodeRole::Exchange},
      {"no slot zero", [](HandshakeResponse& r) { r.slot_zero_unix_ms = 0; }, true, NodeRole::Validator, {}, true, {},
       "Client: missing slot_zero_unix_ms (local=1600000000000, remote=0)"},
      {"bad key", [&](HandshakeResponse& r) { r.node_pubkey = zero_key; }, false, NodeRole::Other, {}, true, {},
       "Cannot decompress Edwards point"},
      {"bad signature", [](HandshakeResponse& r) { r.signature[63] = 0x20; }, false, NodeRole::Other, {}, true, {},
       "signature error"},
      {"wrong signature", [](HandshakeResponse& r) { r.udp_port = 1; }, false, NodeRole::Other, {}, true, {},
       "Client: sig verify failed"},
      {"certless with an observed certificate", [](HandshakeResponse&) {}, true, NodeRole::Other, Bytes32{7}, true, {},
       "Identity binding failed: missing transport_cert_hash", 1},
      {"other certificate", [](HandshakeResponse& r) { r.transport_cert_hash = Bytes32{8}; }, true, NodeRole::Other,
       Bytes32{7}, true, {}, "Identity binding failed: transport cert mismatch (possible MITM)", 1},
      {"not allowlisted", [](HandshakeResponse&) {}, true, NodeRole::Other, {}, false, {}, "", 1},
      {"32,769 bytes", [](HandshakeResponse&) {}, true, NodeRole::Other, {}, true, 32'769,
       "stream longer than the read limit"},
      {"empty", [](HandshakeResponse&) {}, true, NodeRole::Other, {}, true, 0, "io error: unexpected end of file"},
  };
  for (const auto& c : cases) {
    HandshakeNode client(1), server(2);
    auto result = dial_server(client, server, c);
    if (c.error) {
      ASSERT_FALSE(result) << c.name;
      const std::string expected = std::string(c.name) == "not allowlisted"
                                       ? "Peer " + server.id().substr(0, 16) + " is not in the validator allowlist"
                                       : *c.error;
      EXPECT_EQ(result.error(), expected) << c.name;
      EXPECT_FALSE(client.peers->peers().contains(server.id())) << c.name;
    } else {
      ASSERT_TRUE(result) << c.name << ": " << result.error();
      EXPECT_TRUE(client.peers->peers().contains(server.id())) << c.name;
    }
    EXPECT_EQ(client.identity_failures.load(), c.identity_failures) << c.name;
  }
}

TEST(HandshakeClient, ATakenReceiveHalfFailsAfterTheRequestIsSent) {
  HandshakeNode client(1);
  auto pair = make_memory_connection_pair(kServerAddr, kClientAddr);
  runtime::run_to_completion([&]() -> Task<void> {
    auto bi = co_await pair.first->open_bi();
    auto slot = std::make_shared<RecvSlot>(std::move(bi->recv));
    auto taken = slot->take();
    HandshakeClientArgs args;
    args.peer_addr = kServerAddr;
    args.send = std::move(bi->send);
    args.recv = slot;
    args.identity = client.key;
    auto result = co_await handshake_client(std::move(args), client.ctx);
    EXPECT_FALSE(result);
    if (!result) {
      EXPECT_EQ(result.error(), "Client: recv stream already taken");
    }
    auto served = co_await pair.second->accept_bi();
    auto request = co_await served->recv->read_to_end(kHandshakeReadLimit);
    EXPECT_TRUE(request && decode_handshake_request(*request));
  }());
}

TEST(RespondHandshake, RecordsStakeLinksPlaceholdersAndStartsTheFollowUp) {
  struct Case {
    const char* name;
    std::uint64_t stake;
    NodeRole role;
    std::optional<std::string> advertised;
    bool validator_key;
    double capacity, refill;
    int follow_ups;
  };
  const Case cases[] = {
      {"stake 100,000", 100'000, NodeRole::Other, "44.0.0.1:9001", true, 10'000'000, 2'000'000, 1},
      {"stake 100,001", 100'001, NodeRole::Other, "44.0.0.1:9001", true, 50'000'000, 10'000'000, 1},
      {"validator without stake", 0, NodeRole::Validator, "44.0.0.1:9001", true, 100'000'000, 50'000'000, 1},
      {"no address, no follow-up", 0, NodeRole::Other, std::nullopt, false, 100'000'000, 50'000'000, 0},
      {"a host name, no follow-up", 0, NodeRole::Other, "node.example:9001", false, 100'000'000, 50'000'000, 0},
  };
  for (const auto& c : cases) {
    HandshakeNode client(1), server(2);
    const std::uint64_t stake = c.stake;
    server.ctx->validator_stake = [stake](std::string) -> Task<std::uint64_t> { co_return stake; };
    auto now = server.peers->now();
    auto& map = server.peers->peers();
    map.try_insert("bootstrap_44.0.0.1_9001", PeerInfo("bootstrap_44.0.0.1_9001", now));
    map.try_insert("bootstrap_44.0.0.12_9001", PeerInfo("bootstrap_44.0.0.12_9001", now));
    map.try_insert("other-port", PeerInfo::with_addresses("other-port", *SocketAddr::parse("44.0.0.1:7000"), {}, now));
    PeerInfo linked("already", now);
    linked.quic_addr = *SocketAddr::parse("44.0.0.1:7001");
    linked.validator_pubkey = client.id();
    map.try_insert("already", linked);

    HandshakeRequest request = handshake_request_of(client);
    request.node_role = c.role;
    request.advertised_addr = c.advertised;
    request.signature = sign_handshake(*client.key, signed_fields(request));
    test_support::CapturedLog log;
    ASSERT_TRUE(serve_request(server, encode_request(request))) << c.name;

    auto record = map.get(client.id());
    ASSERT_TRUE(record) << c.name;
    EXPECT_EQ(record->validator_pubkey.has_value(), c.validator_key) << c.name;
    EXPECT_EQ(record->qos_bucket->bucket.capacity, c.capacity) << c.name;
    EXPECT_EQ(record->qos_bucket->bucket.refill_rate, c.refill) << c.name;
    EXPECT_LE(record->qos_bucket->bucket.tokens, c.capacity) << c.name;
    EXPECT_EQ(record->advertised_udp_port, request.udp_port);
    EXPECT_EQ(map.get("bootstrap_44.0.0.1_9001")->validator_pubkey, client.id()) << c.name;
    EXPECT_EQ(map.get("other-port")->validator_pubkey, client.id()) << c.name;
    EXPECT_FALSE(map.get("bootstrap_44.0.0.12_9001")->validator_pubkey) << c.name;
    EXPECT_EQ(log.count("[HANDSHAKE-LINK] Server: linked"), 2u) << c.name;
    EXPECT_TRUE(log.contains("[HANDSHAKE-LINK] Server: linked 'bootstrap_44.0.0.1_9001' -> validator '" +
                             client.id().substr(0, 8) + "' (ip=44.0.0.1)"));
    EXPECT_EQ(server.spawned, c.follow_ups) << c.name;
  }
}

TEST(HandshakeFollowUp, ClientRegistrationLinksByIpAndKeepsExistingEndpoints) {
  HandshakeNode client(1), server(2);
  auto& map = client.peers->peers();
  auto now = client.peers->now();
  PeerInfo known = PeerInfo::with_addresses(server.id(), std::nullopt, *SocketAddr::parse("44.0.0.2:8123"), now);
  map.try_insert(server.id(), known);
  map.try_insert("bootstrap_[2001:db8::2]_9001", PeerInfo("bootstrap_[2001:db8::2]_9001", now));
  map.try_insert("bootstrap_44.0.0.2_9001", PeerInfo("bootstrap_44.0.0.2_9001", now));

  HandshakeResponse response;
  response.quic_port = 0;  // the observed port then
  response.udp_port = 8005;
  response.http_port = 8905;
  response.advertised_addr = "45.0.0.9:9100";
  const SocketAddr dial = register_handshake_peer(*client.peers, server.id(), kServerAddr, response);
  EXPECT_EQ(dial, *SocketAddr::parse("45.0.0.9:9001"));
  auto record = map.get(server.id());
  EXPECT_EQ(record->quic_addr, dial);
  EXPECT_EQ(record->udp_addr, SocketAddr::parse("44.0.0.2:8123"));  // kept
  EXPECT_EQ(record->advertised_http_port, 8905);
  EXPECT_EQ(record->validator_pubkey, server.id());
  EXPECT_EQ(map.get("bootstrap_44.0.0.2_9001")->validator_pubkey, server.id());
  EXPECT_FALSE(map.get("bootstrap_[2001:db8::2]_9001")->validator_pubkey);
}

TEST(HandshakeFollowUp, TheServerRegistersFlushesAndBroadcasts) {
  HandshakeNode server(2);
  server.peers->hooks().own_node_id = [] { return std::string("own-node"); };
  int flushes = 0, broadcasts = 0;
  server.ctx->flush_consensus_queue = [&flushes] {
    ++flushes;
    return []() -> Task<void> { co_return; }();
  };
  server.ctx->server_validator_broadcast = [&broadcasts] {
    ++broadcasts;
    return []() -> Task<void> { co_return; }();
  };
  test_support::CapturedLog log;
  const SocketAddr dial = *SocketAddr::parse("44.0.0.1:9001");
  runtime::run_to_completion(server_follow_up("peer-a", dial, true, server.peers, nullptr, server.ctx));
  auto record = server.peers->peers().get("peer-a");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->quic_addr, dial);
  EXPECT_FALSE(record->quic_state);  // no connection handle to adopt
  EXPECT_EQ(flushes, 1);
  EXPECT_EQ(broadcasts, 1);
  EXPECT_TRUE(log.contains("🔍 (Server) Peer peer-a is a validator (not auto-registering)"));
}

TEST(Handshake, ClientAndServerCompleteOverOnePipe) {
  HandshakeNode client(1), server(2);
  client.ctx->settings.role = NodeRole::Validator;
  server.ctx->settings.role = NodeRole::Validator;
  boost::asio::io_context io;
  auto pair = make_memory_connection_pair(kServerAddr, kClientAddr);
  std::optional<Result<HandshakeRequest, std::string>> served_result;
  auto server_side = [&]() -> Task<void> {
    auto served = co_await pair.second->accept_bi();
    HandshakeServerArgs args;
    args.send = std::move(served->send);
    args.recv = std::make_shared<RecvSlot>(std::move(served->recv));
    args.peer_addr = kClientAddr;
    args.identity = server.key;
    args.peers = server.peers;
    args.actual_quic_port = 9005;
    args.local_cert_hash = Bytes32{4};
    args.observed_peer_cert_hash = Bytes32{3};
    served_result = co_await respond_handshake(std::move(args), server.ctx);
  };
  boost::asio::co_spawn(io, server_side(), boost::asio::detached);
  auto response = runtime::run_to_completion(io, [&]() -> Task<Result<HandshakeResponse, std::string>> {
    auto bi = co_await pair.first->open_bi();
    HandshakeClientArgs args = client_args(client, *bi);
    args.local_cert_hash = Bytes32{3};
    args.observed_peer_cert_hash = Bytes32{4};
    co_return co_await handshake_client(std::move(args), client.ctx);
  }());
  ASSERT_TRUE(response) << response.error();
  ASSERT_TRUE(served_result && *served_result) << (served_result ? served_result->error() : "server never ended");
  EXPECT_EQ((*served_result)->node_pubkey, client.key->public_key);
  EXPECT_EQ(response->quic_port, 9005);
  EXPECT_EQ(response->observed_addr, kClientAddr.to_string());

  // The server records the validator client at its advertised public address and starts its
  // follow-up; the client records the server where it dialled it, with the announced port.
  auto at_server = server.peers->peers().get(client.id());
  ASSERT_TRUE(at_server);
  EXPECT_EQ(at_server->validator_pubkey, client.id());
  EXPECT_EQ(at_server->quic_addr, SocketAddr::parse("44.0.0.1:9001"));
  EXPECT_EQ(server.spawned, 1);
  auto at_client = client.peers->peers().get(server.id());
  ASSERT_TRUE(at_client);
  EXPECT_EQ(at_client->validator_pubkey, server.id());
  EXPECT_EQ(client.evidence.report_count("44.0.0.1"), 1u);
}

}  // namespace
}  // namespace velta::network
