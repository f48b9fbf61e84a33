#include "network/udp_hello.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "network/gossip_codec.hpp"
#include "network/gossip_socket.hpp"
#include "network/memory_connection.hpp"
#include "network/udp_socket.hpp"
#include "registry_fixture.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_env.hpp"
#include "util/base58.hpp"
#include "validator/directory.hpp"

namespace velta::network {
namespace {

using namespace std::chrono_literals;
using test_support::CapturedLog;
using testing::key_text;
using testing::test_keypair;
using util::log::Level;

Bytes hello_bytes(const std::string& sender, std::uint16_t udp, std::uint16_t quic = 9001, std::uint16_t http = 8899) {
  return encode_udp_hello(UdpHello{sender, udp, quic, http}).value();
}

struct HelloRig {
  HelloRig() {
    config.udp_port = 8001;
    config.port = 9001;
    config.http_port = 8899;
    config.is_validator = true;
  }

  UdpHelloServices services() {
    UdpHelloServices s;
    s.peers = registry.manager;
    s.udp_allowed = [this] { return udp_allowed; };
    s.own_id = [this] { return own; };
    s.validators = [this] { return directory; };
    s.static_stake_of = [this](const std::string& id) -> std::optional<std::uint64_t> {
      if (id == own && static_stake) return static_stake;
      return std::nullopt;
    };
    s.key_pair = [this] { return registry.identity; };
    s.cached_config = [this] { return std::optional(config); };
    s.broadcast = [this](GossipMessage m) -> runtime::Task<Result<void, GossipError>> {
      broadcasts.push_back(std::move(m));
      co_return Result<void, GossipError>{};
    };
    s.socket = [this] { return socket; };
    s.spawn = [this](runtime::Task<void> t) { return registry.tasks.try_spawn(std::move(t)); };
    s.dial = [this](std::string sender, SocketAddr at) -> runtime::Task<void> {
      dials.emplace_back(std::move(sender), at);
      co_return;
    };
    return s;
  }

  void hello(const char* from, Bytes payload) {
    registry.run(handler.handle_udp_hello(*SocketAddr::parse(from), std::move(payload)));
  }

  testing::WallClockRig registry;
  std::string own = key_text(*registry.identity);
  node::NodeConfig config;
  bool udp_allowed = true;
  std::shared_ptr<validator::ValidatorSetManager> directory;
  std::optional<std::uint64_t> static_stake;
  std::vector<GossipMessage> broadcasts;
  std::vector<std::pair<std::string, SocketAddr>> dials;
  std::shared_ptr<GossipUdpSocket> gossip = bind_gossip_socket("127.0.0.1", 0).value();
  std::shared_ptr<UdpSocket> socket = shared_udp_socket(*gossip, registry.ctx.get_executor()).value();
  UdpHelloState state;
  UdpHelloHandler handler{services(), state};
};

TEST(UdpHello, OneHelloPerSourceIpEveryFiveSeconds) {
  HelloRig rig;
  // A text length claiming more bytes than follow.
  const Bytes truncated = {0xFF, 0, 0, 0, 0, 0, 0, 0, 1, 2};
  CapturedLog log;
  rig.hello("127.0.0.1:8001", truncated);
  EXPECT_EQ(log.count("Failed to deserialize UDP Hello from 127.0.0.1:8001"), 1U);
  rig.registry.advance(2s);
  rig.hello("127.0.0.1:8001", truncated);
  EXPECT_EQ(log.count("Failed to deserialize UDP Hello"), 1U);
  rig.registry.advance(4s);
  rig.hello("127.0.0.1:8001", truncated);
  EXPECT_EQ(log.count("Failed to deserialize UDP Hello"), 2U);
}

TEST(UdpHello, DialDecisions) {
  const std::string peer = key_text(test_keypair(5));
  struct Case {
    const char* name;
    std::string sender;
    const char* source;
    bool known_with_quic;
    bool dialled;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"announced peer", peer, "127.0.0.1:8001", false, true, ""},
      {"behind NAT", peer, "127.0.0.1:40000", false, false, "is behind NAT (UDP src:40000 ≠ gossip:8001)"},
      {"unknown peer", "abc", "127.0.0.1:8001", false, false, "[UDP Hello] Ignoring QUIC dial trigger from unknown peer abc"},
      {"already on QUIC", peer, "127.0.0.1:8001", true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HelloRig rig;
    if (c.known_with_quic) {
      rig.registry.add(PeerInfo::with_addresses(c.sender, SocketAddr::parse("127.0.0.1:9001"), std::nullopt, rig.registry.now));
    }
    CapturedLog log;
    rig.hello(c.source, hello_bytes(c.sender, 8001, 9555));
    ASSERT_EQ(rig.dials.size(), c.dialled ? 1U : 0U);
    if (c.dialled) {
      EXPECT_EQ(rig.dials[0].first, c.sender);
      EXPECT_EQ(rig.dials[0].second, *SocketAddr::parse("127.0.0.1:9555"));
    }
    if (*c.line != '\0') {
      EXPECT_TRUE(log.contains(c.line));
    }
  }
}

TEST(UdpHello, DialWaitsItsDelayThenHandsTheConnectionToTheAdmission) {
  const std::string peer = key_text(test_keypair(5));
  struct Case {
    const char* name;
    std::optional<ConnectAttemptError> connect_error;
    std::optional<std::string> admission_error;
    const char* line;  // the warning, or none
  };
  for (const Case& c : std::vector<Case>{
           {"not started", ConnectAttemptError{false, "no QUIC endpoint"}, std::nullopt,
            "[UDP Hello] Connect call failed to {}: no QUIC endpoint"},
           {"not up", ConnectAttemptError{true, "refused"}, std::nullopt, "[UDP Hello] Connection failed to {}: refused"},
           {"handshake failed", std::nullopt, "Handshake with 127.0.0.1:9555 failed: wrong genesis",
            "[UDP Hello] Handshake failed with {}: Handshake with 127.0.0.1:9555 failed: wrong genesis"},
           {"admitted", std::nullopt, std::nullopt, nullptr},
       }) {
    SCOPED_TRACE(c.name);
    HelloRig rig;
    auto services = rig.services();
    services.dial = nullptr;  // the handler's own dial
    services.dial_jitter_ms = [] { return std::uint64_t{300}; };
    std::vector<std::pair<SocketAddr, std::string>> connects;
    services.connect = [&](SocketAddr at, std::string server_name,
                           std::string label) -> runtime::Task<Result<std::shared_ptr<QuicConnection>, ConnectAttemptError>> {
      connects.emplace_back(at, server_name);
      EXPECT_EQ(label, at.to_string());
      if (c.connect_error) co_return Err(*c.connect_error);
      co_return make_memory_connection(at);
    };
    std::vector<std::shared_ptr<QuicConnection>> admitted;
    services.admit_connection = [&](std::shared_ptr<QuicConnection> connection) -> runtime::Task<Status> {
      admitted.push_back(connection);
      if (c.admission_error) co_return Err(*c.admission_error);
      co_return Status{};
    };
    UdpHelloHandler handler(services, rig.state);
    CapturedLog log;
    rig.registry.run(handler.handle_udp_hello(*SocketAddr::parse("127.0.0.1:8001"), hello_bytes(peer, 8001, 9555)));
    rig.registry.advance(299ms);
    EXPECT_TRUE(connects.empty());
    rig.registry.advance(1ms);
    ASSERT_EQ(connects.size(), 1U);
    EXPECT_EQ(connects[0], std::make_pair(*SocketAddr::parse("127.0.0.1:9555"), std::string("127.0.0.1")));
    EXPECT_TRUE(log.contains(fmt::format("[UDP Hello] Initiating QUIC connection to {} at 127.0.0.1:9555", peer)));
    ASSERT_EQ(admitted.size(), c.connect_error ? 0U : 1U);
    if (!admitted.empty()) {
      EXPECT_EQ(admitted[0]->remote_address(), *SocketAddr::parse("127.0.0.1:9555"));
      EXPECT_TRUE(log.has(fmt::format("[UDP Hello] Connected to {} at 127.0.0.1:9555", peer), Level::info));
    }
    if (c.line != nullptr) {
      EXPECT_TRUE(log.has(fmt::format(fmt::runtime(c.line), peer), Level::warn));
    } else {
      EXPECT_EQ(log.count("[UDP Hello] Handshake failed"), 0U);
    }
  }
}

TEST(UdpHello, BehindNatIsRecordedAndAnsweredAtItsSourcePort) {
  HelloRig rig;
  const std::string peer = key_text(test_keypair(5));
  CapturedLog log;
  rig.hello("127.0.0.1:40000", hello_bytes(peer, 8001));
  EXPECT_TRUE(log.has(fmt::format("[CGNAT] Peer {} is behind NAT (UDP src:40000 ≠ gossip:8001), skipping outbound QUIC "
                                  "dial — rely on their bootstrap connect",
                                  peer.substr(0, 8)),
                      Level::info));
  EXPECT_TRUE(rig.dials.empty());
  EXPECT_TRUE(rig.registry.manager->peers().contains(peer));
  EXPECT_TRUE(log.has("Sent reciprocal UDP Hello to 127.0.0.1:40000", Level::debug));
}

TEST(UdpHello, OwnHelloIsNotDialledButStillAnswered) {
  HelloRig rig;
  CapturedLog log;
  rig.hello("127.0.0.1:8001", hello_bytes(rig.own, 8001));
  EXPECT_TRUE(rig.dials.empty());
  EXPECT_TRUE(log.contains("Sent reciprocal UDP Hello to 127.0.0.1:8001"));
}

TEST(UdpHello, ReciprocalHelloAtMostEveryThirtySeconds) {
  for (const auto& [gap, answers] : {std::pair{29s, 1U}, std::pair{31s, 2U}}) {
    SCOPED_TRACE(gap.count());
    HelloRig rig;
    CapturedLog log;
    rig.hello("127.0.0.1:8001", hello_bytes("abc", 8001));
    rig.registry.advance(gap);
    rig.hello("127.0.0.1:8001", hello_bytes("abc", 8001));
    EXPECT_EQ(log.count("Sent reciprocal UDP Hello to 127.0.0.1:8001"), answers);
  }
}

TEST(UdpHello, QuicOnlyIgnoresEveryHello) {
  HelloRig rig;
  rig.udp_allowed = false;
  CapturedLog log;
  rig.hello("127.0.0.1:8001", hello_bytes(key_text(test_keypair(5)), 8001));
  EXPECT_TRUE(log.has("[QUIC ONLY] Ignoring legacy UDP Hello from 127.0.0.1:8001", Level::debug));
  EXPECT_FALSE(log.contains("reciprocal"));
  EXPECT_TRUE(rig.dials.empty());
  EXPECT_EQ(rig.registry.manager->peers().size(), 0U);
}

TEST(UdpHello, SelfDeltaRecord) {
  const auto key = test_keypair(9);
  const std::string id = key_text(key);
  const std::string json = self_delta_json(key, id, 5'000'000'000, 7);
  std::string numbers;
  for (auto b : key.public_key) numbers += (numbers.empty() ? "" : ",") + std::to_string(b);
  const std::string head = R"({"epoch":7,"is_online":true,"last_seen_instant":null,"public_key":[)" + numbers +
                           R"(],"signature_b58":")";
  const std::string tail = R"(","signer":null,"stake":5000000000})";
  ASSERT_TRUE(json.starts_with(head)) << json;
  ASSERT_TRUE(json.ends_with(tail)) << json;
  const auto signature = util::base58_decode(json.substr(head.size(), json.size() - head.size() - tail.size())).value();
  Bytes signed_bytes(key.public_key.begin(), key.public_key.end());
  for (Bytes part : {Bytes{0x00, 0xF2, 0x05, 0x2A, 0x01, 0, 0, 0}, Bytes{0x01}, Bytes{7, 0, 0, 0, 0, 0, 0, 0}}) {
    signed_bytes.insert(signed_bytes.end(), part.begin(), part.end());
  }
  EXPECT_TRUE(crypto::ed25519_verify(key.public_key, signed_bytes, signature));
}

TEST(UdpHello, ValidatorMissingFromTheSetGossipsItsOwnRecord) {
  test_support::ScopedEnv env({{"NODE_TYPE", std::nullopt}, {"MIN_VALIDATOR_STAKE", std::nullopt}});
  struct Case {
    std::uint64_t static_stake;
    bool broadcast;
  };
  for (const Case& c : {Case{5'000'000'000, true}, Case{999'999'999, false}}) {
    SCOPED_TRACE(c.static_stake);
    HelloRig rig;
    auto set = std::make_shared<validator::SetLock>();
    rig.registry.run([](std::shared_ptr<validator::SetLock> lock) -> runtime::Task<void> {
      auto guard = co_await lock->write();
      guard->epoch = 3;
    }(set));
    rig.directory = std::make_shared<validator::ValidatorSetManager>(nullptr, set, nullptr);
    rig.static_stake = c.static_stake;
    CapturedLog log;
    rig.hello("127.0.0.1:8001", hello_bytes("abc", 8001));
    ASSERT_EQ(rig.broadcasts.size(), c.broadcast ? 1U : 0U);
    if (c.broadcast) {
      const auto& delta = std::get<gossip::ValidatorSetDelta>(rig.broadcasts[0].data);
      EXPECT_EQ(delta.op, gossip::ValidatorSetDeltaOp::Update);
      EXPECT_EQ(delta.epoch, 3U);
      EXPECT_EQ(delta.validator_json, self_delta_json(*rig.registry.identity, rig.own, c.static_stake, 3));
      EXPECT_EQ(rig.broadcasts[0].sender, rig.own);
      EXPECT_TRUE(log.contains("Opportunistically broadcast self ValidatorSetDelta (stake=5000000000, epoch=3, present=false)"));
    } else {
      EXPECT_TRUE(log.contains("stake 999999999 below consensus minimum 1000000000"));
    }
  }
}

}  // namespace
}  // namespace velta::network
