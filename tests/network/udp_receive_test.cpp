#include "network/udp_receive.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <optional>
#include <string>
#include <vector>

#include "network/gossip_codec.hpp"
#include "network/gossip_envelope.hpp"
#include "network/gossip_socket.hpp"
#include "network/udp_socket.hpp"
#include "network/udp_frame.hpp"
#include "netparams/network.hpp"
#include "registry_fixture.hpp"
#include "runtime/test_clock.hpp"
#include "runtime/testing.hpp"
#include "testing/captured_log.hpp"
#include "util/throttle.hpp"

namespace velta::network {
namespace {

using namespace std::chrono_literals;
using test_support::CapturedLog;
using util::log::Level;

SocketAddr udp_source(const char* text) { return *SocketAddr::parse(text); }

Bytes bytes_of(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

Bytes framed(UdpFrameKind kind, const Bytes& payload) { return frame_udp_datagram(kind, payload); }

gossip::Vote vote_at(std::uint64_t slot) {
  gossip::Vote v;
  v.vote.block_index = slot;
  v.vote.block_hash = "h";
  return v;
}

GossipEnvelope signed_envelope(GossipMessageData data, std::uint8_t seed = 1) {
  auto envelope = new_envelope(std::move(data));
  envelope.ttl = 9;
  envelope.known_peers = {"p1", "p2"};
  return sign_envelope(std::move(envelope), testing::test_keypair(seed)).value();
}

Bytes envelope_datagram(const GossipEnvelope& envelope) {
  return framed(UdpFrameKind::envelope, encode_envelope(envelope).value());
}

struct Dispatched {
  GossipMessage message;
  SocketAddr source;
};

// A receiver on a private io_context whose timers run on a paused test clock.
struct ReceiverRig {
  ReceiverRig() { runtime::use_test_clock(ctx, clock); }
  ~ReceiverRig() { runtime::run_to_completion(ctx, receiver.stop()); }

  UdpReceiveServices services() {
    UdpReceiveServices s;
    s.peers = registry.manager;
    s.mark_validator_seen = [this](std::array<std::uint8_t, 32> key) -> runtime::Task<void> {
      seen.push_back(key);
      co_return;
    };
    s.cluster_id = netparams::cluster_identifier();
    s.hello = [this](SocketAddr from, Bytes payload) -> runtime::Task<void> {
      hellos.emplace_back(from, std::move(payload));
      co_return;
    };
    s.dispatch = [this](GossipMessage m, SocketAddr from) -> runtime::Task<void> {
      dispatched.push_back({std::move(m), from});
      co_return;
    };
    s.admit = [](const IpAddr&) { return true; };
    s.envelope_permits = &envelope_permits;
    return s;
  }

  void receive(const Bytes& datagram, const char* from = "10.0.0.5:8001") {
    runtime::run_to_completion(ctx, receiver.on_datagram(datagram, udp_source(from)));
    ctx.poll();
  }
  void advance(runtime::Duration by) {
    ctx.poll();
    runtime::run_to_completion(ctx, clock->advance(by));
    ctx.poll();
  }

  boost::asio::io_context ctx;
  std::shared_ptr<runtime::TestClock> clock = std::make_shared<runtime::TestClock>();
  testing::HandClockRegistry registry;
  std::vector<std::array<std::uint8_t, 32>> seen;
  runtime::Semaphore envelope_permits{kUdpEnvelopePermits};
  std::vector<std::pair<SocketAddr, Bytes>> hellos;
  std::vector<Dispatched> dispatched;
  UdpReceiver receiver{ctx.get_executor(), services()};
};

TEST(UdpFrame, ParsesByTheThirdByte) {
  struct Case {
    Bytes datagram;
    bool valid;
    std::optional<UdpFrameKind> kind;
    Bytes payload;
  };
  const std::vector<Case> cases = {
      {{}, false, std::nullopt, {}},
      {bytes_of({0xCF}), false, std::nullopt, {}},
      {bytes_of({0xAB, 0xCF, 1}), false, std::nullopt, {}},
      {bytes_of({0xCF, 0xAB}), true, std::nullopt, {}},
      {bytes_of({0xCF, 0xAB, 0}), true, std::nullopt, bytes_of({0})},
      {bytes_of({0xCF, 0xAB, 5, 7}), true, std::nullopt, bytes_of({5, 7})},
      {bytes_of({0xCF, 0xAB, 255}), true, std::nullopt, bytes_of({255})},
      {bytes_of({0xCF, 0xAB, 1}), true, UdpFrameKind::hello, {}},
      {bytes_of({0xCF, 0xAB, 2, 9}), true, UdpFrameKind::envelope, bytes_of({9})},
      {bytes_of({0xCF, 0xAB, 3, 9, 8}), true, UdpFrameKind::message, bytes_of({9, 8})},
  };
  for (const auto& c : cases) {
    const auto frame = parse_udp_frame(c.datagram);
    ASSERT_EQ(frame.has_value(), c.valid) << c.datagram.size();
    if (!frame) continue;
    EXPECT_EQ(frame->kind, c.kind);
    EXPECT_EQ(Bytes(frame->payload.begin(), frame->payload.end()), c.payload);
  }
  EXPECT_EQ(frame_udp_datagram(UdpFrameKind::envelope, bytes_of({4, 5})), bytes_of({0xCF, 0xAB, 2, 4, 5}));
}

TEST(UdpReceive, SortsDatagramsByFrameAndCountsFailures) {
  struct Case {
    const char* name;
    Bytes datagram;
    std::uint32_t failures;
    std::size_t magic_lines;
    std::size_t intake_lines;  // envelope decode warnings
    std::optional<Bytes> hello_payload;
  };
  const Bytes garbage = bytes_of({0xFF, 0xFF, 0xFF});
  const std::vector<Case> cases = {
      {"empty", {}, 1, 1, 0, std::nullopt},
      {"one byte", bytes_of({0xCF}), 1, 1, 0, std::nullopt},
      {"reversed magic", bytes_of({0xAB, 0xCF, 1, 2}), 1, 1, 0, std::nullopt},
      {"magic alone", bytes_of({0xCF, 0xAB}), 0, 0, 1, Bytes{}},
      {"unknown kind", bytes_of({0xCF, 0xAB, 5, 6}), 0, 0, 1, bytes_of({5, 6})},
      {"hello", framed(UdpFrameKind::hello, bytes_of({7, 8})), 0, 0, 0, bytes_of({7, 8})},
      {"bad envelope", framed(UdpFrameKind::envelope, garbage), 1, 0, 2, std::nullopt},
      {"bad nested envelope", framed(UdpFrameKind::envelope, framed(UdpFrameKind::envelope, garbage)), 1, 0, 3,
       std::nullopt},
      {"bad message", framed(UdpFrameKind::message, garbage), 0, 0, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiverRig rig;
    CapturedLog log;
    rig.receive(c.datagram);
    EXPECT_EQ(rig.receiver.tables().failures(*IpAddr::parse("10.0.0.5")), c.failures);
    EXPECT_EQ(log.count("Magic mismatch or invalid format"), c.magic_lines);
    EXPECT_EQ(log.count("[UDP] Failed to deserialize GossipEnvelope from 10.0.0.5:8001"), c.intake_lines);
    ASSERT_EQ(rig.hellos.size(), c.hello_payload ? 1U : 0U);
    if (c.hello_payload) {
      EXPECT_EQ(rig.hellos[0].second, *c.hello_payload);
    }
    EXPECT_TRUE(rig.dispatched.empty());
  }
}

TEST(UdpReceive, SuspiciousSourceIsStillDecoded) {
  ReceiverRig rig;
  for (int i = 0; i < 10; ++i) rig.receive(bytes_of({0}));
  CapturedLog log;
  rig.receive(framed(UdpFrameKind::hello, bytes_of({1})));
  EXPECT_TRUE(log.has("[UDP] Continuing decode for suspicious peer 10.0.0.5:8001 (10 failures)", Level::trace));
  EXPECT_EQ(rig.hellos.size(), 1U);
}

TEST(UdpReceive, RefusedIngressDropsBeforeDecoding) {
  ReceiverRig rig;
  auto services = rig.services();
  services.admit = [](const IpAddr&) { return false; };
  UdpReceiver refusing(rig.ctx.get_executor(), services);
  CapturedLog log;
  runtime::run_to_completion(rig.ctx, refusing.on_datagram(framed(UdpFrameKind::hello, {}), udp_source("10.0.0.5:1")));
  EXPECT_TRUE(log.has("[UDP] Per-peer rate limit exceeded for 10.0.0.5:1 — dropping packet", Level::trace));
  EXPECT_TRUE(rig.hellos.empty());
}

TEST(UdpReceive, PlainMessageGoesToDispatchUnderTheSourceAddress) {
  ReceiverRig rig;
  std::vector<runtime::SemaphorePermit> all;  // no envelope permit is free
  while (auto p = rig.envelope_permits.try_acquire()) all.push_back(std::move(*p));
  auto message = new_gossip_message("claimed-sender", gossip::Ping{});
  rig.receive(framed(UdpFrameKind::message, encode_gossip_message(message).value()), "[::1]:8005");
  ASSERT_EQ(rig.dispatched.size(), 1U);
  EXPECT_EQ(rig.dispatched[0].message.sender, "[::1]:8005");
  EXPECT_EQ(rig.dispatched[0].source, udp_source("[::1]:8005"));
  // The source address became a peer record with its gossip address.
  EXPECT_EQ(rig.registry.get("[::1]:8005").gossip_state->addr, udp_source("[::1]:8005"));
}

TEST(UdpReceive, PlainMessagesHaveABoundOfTheirOwn) {
  ReceiverRig rig;
  std::vector<runtime::SemaphorePermit> all;
  while (auto p = rig.receiver.message_permits().try_acquire()) all.push_back(std::move(*p));
  CapturedLog log;
  rig.receive(framed(UdpFrameKind::message, encode_gossip_message(new_gossip_message("s", gossip::Ping{})).value()));
  EXPECT_TRUE(rig.dispatched.empty());
  EXPECT_TRUE(log.has("no task permit free", Level::debug));
}

TEST(UdpReceive, FullRegistryGetsNoRecordFromUdp) {
  ReceiverRig rig;
  for (std::size_t i = 0; i < kMaxPeersForUnsolicitedRecords; ++i) {
    rig.registry.add(PeerInfo("peer-" + std::to_string(i), rig.registry.t));
  }
  rig.receive(framed(UdpFrameKind::message, encode_gossip_message(new_gossip_message("s", gossip::Ping{})).value()));
  ASSERT_EQ(rig.dispatched.size(), 1U);  // still dispatched
  EXPECT_FALSE(rig.registry.peers().contains("10.0.0.5:8001"));
}

TEST(UdpReceive, EnvelopeTaskWaitsForAPermitThenDrops) {
  ReceiverRig rig;
  std::vector<runtime::SemaphorePermit> held;
  for (std::size_t i = 0; i < kUdpEnvelopePermits; ++i) held.push_back(*rig.envelope_permits.try_acquire());
  CapturedLog log;
  rig.receive(envelope_datagram(signed_envelope(gossip::Ping{})));
  rig.advance(99ms);
  EXPECT_FALSE(log.contains("semaphore timeout"));
  rig.advance(1ms);
  EXPECT_TRUE(log.has("[UDP PROC] Dropping packet - semaphore timeout (backpressure)", Level::debug));
  EXPECT_TRUE(rig.dispatched.empty());

  // A permit freed within the wait lets the next one through.
  rig.receive(envelope_datagram(signed_envelope(gossip::Pong{})));
  rig.advance(50ms);
  held.pop_back();
  rig.ctx.poll();
  ASSERT_EQ(rig.dispatched.size(), 1U);
}

TEST(UdpEnvelopeIntake, HandsOnTheSignerWithFreshTtlAndNoKnownPeers) {
  ReceiverRig rig;
  const auto envelope = signed_envelope(gossip::Ping{}, 3);
  rig.receive(envelope_datagram(envelope));
  ASSERT_EQ(rig.dispatched.size(), 1U);
  const auto& m = rig.dispatched[0].message;
  EXPECT_EQ(m.sender, testing::key_text(testing::test_keypair(3)));
  EXPECT_EQ(m.ttl, 5);
  EXPECT_TRUE(m.known_peers.empty());
  EXPECT_EQ(m.protocol_version, 1);
  EXPECT_EQ(m.data, GossipMessageData(gossip::Ping{}));
}

TEST(UdpEnvelopeIntake, FallbackDecodingsOfKindTwo) {
  ReceiverRig rig;
  const Bytes encoded = encode_envelope(signed_envelope(gossip::Ping{})).value();
  // Nested frame: the payload is itself a kind-2 frame.
  rig.receive(framed(UdpFrameKind::envelope, framed(UdpFrameKind::envelope, encoded)));
  EXPECT_EQ(rig.dispatched.size(), 1U);
  EXPECT_EQ(rig.receiver.tables().failures(*IpAddr::parse("10.0.0.5")), 0U);
}

TEST(UdpEnvelopeIntake, ForeignClusterIsDroppedYetClearsTheFailureCount) {
  ReceiverRig rig;
  rig.receive(bytes_of({1, 2, 3}));
  ASSERT_EQ(rig.receiver.tables().failures(*IpAddr::parse("10.0.0.5")), 1U);
  auto envelope = new_envelope(gossip::Ping{});
  envelope.cluster_id[0] ^= 0xFF;
  envelope = sign_envelope(std::move(envelope), testing::test_keypair(1)).value();
  CapturedLog log;
  rig.receive(envelope_datagram(envelope));
  EXPECT_TRUE(log.has("Ignoring UDP gossip from foreign cluster: 10.0.0.5:8001", Level::warn));
  EXPECT_EQ(rig.receiver.tables().failures(*IpAddr::parse("10.0.0.5")), 0U);
  EXPECT_TRUE(rig.dispatched.empty());
}

TEST(UdpEnvelopeIntake, UnsignedEnvelopesLogOneThrottledLinePerWindow) {
  auto t = std::chrono::steady_clock::time_point{} + 5000h;
  util::throttle_registry().set_clock([&] { return t; });
  ReceiverRig rig;
  const Bytes unsigned_datagram = envelope_datagram(new_envelope(gossip::Ping{}));
  CapturedLog log;
  rig.receive(unsigned_datagram);
  EXPECT_EQ(log.count("[throttled] Dropping invalid/unsigned UDP envelope from 10.0.0.5:8001"), 1U);
  for (int i = 0; i < 100; ++i) {
    t += 40ms;
    rig.receive(unsigned_datagram);
  }
  EXPECT_EQ(log.count("Dropping invalid/unsigned UDP envelope"), 1U);
  t += 1s;
  rig.receive(unsigned_datagram);
  EXPECT_EQ(log.count("[throttled] Dropping invalid/unsigned UDP envelope from 10.0.0.5:8001 (suppressed 100)"), 1U);
  EXPECT_TRUE(rig.dispatched.empty());
  util::throttle_registry().set_clock({});
}

TEST(UdpEnvelopeIntake, RepeatedVoteIsDispatchedOncePerWindow) {
  ReceiverRig rig;
  const Bytes first = envelope_datagram(signed_envelope(vote_at(7), 1));
  CapturedLog log;
  rig.receive(first);
  rig.receive(envelope_datagram(signed_envelope(vote_at(7), 1)));
  EXPECT_EQ(rig.dispatched.size(), 1U);
  EXPECT_TRUE(log.has("[UDP DEDUP] Skipping duplicate vote for slot 7 from 10.0.0.5:8001", Level::debug));
  // Another signer (a different key prefix) for the same slot passes.
  rig.receive(envelope_datagram(signed_envelope(vote_at(7), 2)));
  EXPECT_EQ(rig.dispatched.size(), 2U);
  // Once the set is emptied the first vote passes again.
  rig.receiver.tables().udp_vote_dedup_set.clear();
  rig.receive(first);
  EXPECT_EQ(rig.dispatched.size(), 3U);
}

TEST(UdpReceive, RunningLoopEmptiesItsTablesOnItsOwnPeriods) {
  ReceiverRig rig;
  auto gossip = bind_gossip_socket("127.0.0.1", 0).value();
  auto socket = shared_udp_socket(*gossip, rig.ctx.get_executor()).value();
  runtime::TaskGroup loop(rig.ctx.get_executor(), 1);
  ASSERT_TRUE(loop.try_spawn(rig.receiver.run(socket)));
  rig.ctx.poll();
  const Bytes vote = envelope_datagram(signed_envelope(vote_at(7), 1));
  rig.receive(vote);
  rig.receive(bytes_of({1}), "10.0.0.6:1");
  rig.receive(vote);
  EXPECT_EQ(rig.dispatched.size(), 1U);
  rig.advance(10s);
  rig.receive(vote);
  EXPECT_EQ(rig.dispatched.size(), 2U);
  EXPECT_EQ(rig.receiver.tables().failures(*IpAddr::parse("10.0.0.6")), 1U);
  rig.advance(50s);
  EXPECT_EQ(rig.receiver.tables().failures(*IpAddr::parse("10.0.0.6")), 0U);
  loop.cancel_all();
  rig.ctx.poll();
}

TEST(UdpEnvelopeIntake, EverySignedEnvelopeIsASightingOfItsSender) {
  ReceiverRig rig;
  const auto key = testing::test_keypair(4);
  rig.receive(envelope_datagram(signed_envelope(gossip::Ping{}, 4)));
  rig.receive(envelope_datagram(signed_envelope(gossip::Pong{}, 4)));
  ASSERT_EQ(rig.seen.size(), 2U);
  EXPECT_TRUE(std::equal(key.public_key.begin(), key.public_key.end(), rig.seen[0].begin()));
  EXPECT_EQ(rig.seen[0], rig.seen[1]);
}

}  // namespace
}  // namespace velta::network
