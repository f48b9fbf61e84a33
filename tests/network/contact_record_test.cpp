#include "network/contact_record.hpp"

#include <gtest/gtest.h>

#include <map>

#include "crypto/ed25519.hpp"
#include "network/clock_world.hpp"
#include "network/env_table.hpp"
#include "network/gossip_envelope.hpp"
#include "testing/captured_log.hpp"
#include "util/base58.hpp"

namespace velta::network {
namespace {

using namespace std::chrono_literals;
using test_support::CapturedLog;

std::shared_ptr<const crypto::Ed25519KeyPair> contact_key() {
  return std::make_shared<const crypto::Ed25519KeyPair>(
      crypto::ed25519_keypair_from_seed(std::array<std::uint8_t, 32>{9}));
}

TEST(SignedContactRecord, SignedFormAndResign) {
  const auto key = contact_key();
  SignedContactInfo info = SignedContactInfo::new_signed(*key, "203.0.113.5:9001", "203.0.113.5:8001",
                                                         "203.0.113.5:8901", kContactShredVersion, false, 2,
                                                         1'700'000'000'123);
  EXPECT_EQ(info.pubkey_b58, util::base58_encode(key->public_key));
  EXPECT_EQ(info.shred_version, 2);
  EXPECT_EQ(info.wallclock_ms, 1'700'000'000'123U);
  EXPECT_EQ(info.relay_via, std::nullopt);
  EXPECT_TRUE(verify_contact_info(info));

  Bytes expected;
  for (std::string_view part : {std::string_view(info.pubkey_b58), std::string_view("203.0.113.5:9001"),
                                std::string_view("203.0.113.5:8001"), std::string_view("203.0.113.5:8901")}) {
    expected.insert(expected.end(), part.begin(), part.end());
    expected.push_back(0x1F);
  }
  expected.insert(expected.end(), {0x02, 0x00, 0x1F, 0x7B, 0x68, 0xE5, 0xCF, 0x8B, 0x01, 0x00, 0x00, 0x1F, 0x00,
                                   0x1F, 0x02, 0x1F});
  EXPECT_EQ(contact_info_signing_bytes(info), expected);

  info.relay_via = "RelayPeerKey";
  EXPECT_FALSE(verify_contact_info(info));
  info.resign(*key);
  EXPECT_TRUE(verify_contact_info(info));
  EXPECT_EQ(info.wallclock_ms, 1'700'000'000'123U);
}

// The loop on a test clock with every service faked.
struct ContactLoopRig {
  testing::ClockWorld world;
  std::map<std::string, std::string> env;
  std::uint8_t mode = 0;
  std::vector<std::string> candidates;
  std::optional<SocketAddr> stun_answer;
  int stun_runs = 0;
  int failing_broadcasts = 0;
  std::vector<GossipMessage> sent;
  std::vector<SignedContactInfo> upserted;
  ContactLoopSettings settings;

  ContactLoopRig() {
    settings.identity = contact_key();
    settings.quic_port = 9001;
    settings.udp_port = 8001;
    settings.http_port = 8901;
  }

  ContactLoopServices services() {
    ContactLoopServices s;
    s.env = testing::env_reader(env);
    s.reachability_mode = [this] { return mode; };
    s.relay_capable = [] { return false; };
    s.bound_interface_ip = [] { return IpAddr::parse("192.168.1.4"); };
    s.relay_candidates = [this](std::size_t limit) {
      return std::vector<std::string>(candidates.begin(), candidates.begin() + std::min(limit, candidates.size()));
    };
    s.stun = [this](std::shared_ptr<const StunSettings> stun, SocketAddr fallback) -> runtime::Task<SocketAddr> {
      ++stun_runs;
      EXPECT_EQ(stun->servers.size(), 3U);
      EXPECT_EQ(stun->max_retries, 2U);
      co_return stun_answer.value_or(fallback);
    };
    s.parse_endpoint = [](std::string_view text, std::uint16_t udp, std::uint16_t quic) {
      return parse_public_endpoint(text, udp, quic, [](const std::string&, std::uint16_t) { return std::nullopt; });
    };
    s.upsert = [this](SignedContactInfo info) { upserted.push_back(std::move(info)); };
    s.broadcast = [this](GossipMessage message) -> runtime::Task<Result<void, std::string>> {
      if (std::holds_alternative<gossip::ContactInfo>(message.data) && failing_broadcasts > 0) {
        --failing_broadcasts;
        co_return Err(std::string("No peers available for gossip broadcast"));
      }
      sent.push_back(std::move(message));
      co_return Result<void, std::string>{};
    };
    s.wallclock_ms = [] { return std::uint64_t{1'700'000'000'000}; };
    return s;
  }

  // Runs until the loop waits for its next tick.
  void idle() {
    for (int i = 0; i < 2000; ++i) {
      world.settle();
      if (world.clock->pending() > 0) return;
    }
    FAIL() << "the loop did not come back to its timer";
  }
  void start() {
    runtime::test::spawn(world.ctx, [this]() -> runtime::Task<void> {
      co_await contact_info_refresh_loop(settings, services());
    });
    idle();
  }
  void cycles(int n) {
    for (int i = 0; i < n; ++i) {
      world.advance(kContactRefreshPeriod);
      idle();
    }
  }
  std::vector<SignedContactInfo> contacts() const {
    std::vector<SignedContactInfo> out;
    for (const auto& m : sent) {
      if (auto* c = std::get_if<gossip::ContactInfo>(&m.data)) out.push_back(c->record);
    }
    return out;
  }
  std::size_t adverts() const {
    return static_cast<std::size_t>(std::count_if(sent.begin(), sent.end(), [](const GossipMessage& m) {
      return std::holds_alternative<gossip::RouteAdvertV3>(m.data);
    }));
  }
};

TEST(ContactLoop, ExplicitEndpointInBehindNatAndCgnat) {
  struct Case {
    std::uint8_t mode;
    std::optional<std::string> relay_via;
  };
  const Case cases[] = {{2, std::nullopt}, {3, "RelayPeerKey"}};
  for (const auto& c : cases) {
    ContactLoopRig rig;
    rig.env = {{"PUBLIC_ENDPOINT", " 203.0.113.5:8001:9001 "}};
    rig.mode = c.mode;
    rig.candidates = {"RelayPeerKey", "OtherRelay"};
    CapturedLog log("debug");
    rig.start();
    const auto contacts = rig.contacts();
    ASSERT_EQ(contacts.size(), 1U);
    const SignedContactInfo& record = contacts[0];
    EXPECT_EQ(record.quic_addr, "203.0.113.5:9001");
    EXPECT_EQ(record.udp_addr, "203.0.113.5:8001");
    EXPECT_EQ(record.http_addr, "203.0.113.5:8901");
    EXPECT_EQ(record.reachability_mode, c.mode);
    EXPECT_EQ(record.relay_via, c.relay_via);
    EXPECT_TRUE(verify_contact_info(record));
    EXPECT_EQ(rig.upserted.size(), 1U);
    EXPECT_TRUE(log.contains("🌐 ContactInfo refresh loop started (pk="));
    EXPECT_TRUE(log.contains("🌐 ContactInfo broadcast: direct endpoint changed to 203.0.113.5"));
    EXPECT_EQ(rig.stun_runs, 0);

    ASSERT_EQ(rig.adverts(), 1U);
    const auto& message = rig.sent.back();
    EXPECT_EQ(message.ttl, 3);
    EXPECT_EQ(message.sender, util::base58_encode(rig.settings.identity->public_key));
    const auto& advert = std::get<gossip::RouteAdvertV3>(message.data).record;
    EXPECT_EQ(advert.direct_quic_verified, std::optional<std::string>("203.0.113.5:9001"));
    EXPECT_EQ(advert.lan_quic, std::optional<std::string>("192.168.1.4:9001"));
    EXPECT_EQ(advert.relay_via_set, (std::vector<std::string>{"RelayPeerKey", "OtherRelay"}));
    EXPECT_TRUE(advert.outbound_session_reachable);
    EXPECT_TRUE(verify_route_advertisement(advert));
  }
}

TEST(ContactLoop, UnchangedRecordWaitsForTheKeepalive) {
  ContactLoopRig rig;
  rig.settings.public_endpoint = "203.0.113.5";
  CapturedLog log("debug");
  rig.start();
  EXPECT_EQ(rig.contacts().size(), 1U);
  rig.cycles(1);  // 3 s: nothing changed
  EXPECT_EQ(rig.contacts().size(), 1U);
  EXPECT_EQ(rig.upserted.size(), 2U);
  rig.cycles(18);  // 57 s
  EXPECT_EQ(rig.contacts().size(), 1U);
  rig.cycles(1);  // 60 s
  EXPECT_EQ(rig.contacts().size(), 2U);
  EXPECT_TRUE(log.contains("🌐 ContactInfo keepalive broadcast"));
  // A changed endpoint goes out in the cycle that sees it.
  rig.env["PUBLIC_ENDPOINT"] = "203.0.113.6";
  rig.cycles(1);
  ASSERT_EQ(rig.contacts().size(), 3U);
  EXPECT_EQ(rig.contacts().back().quic_addr, "203.0.113.6:9001");
}

TEST(ContactLoop, FailedBroadcastIsRetriedNextCycle) {
  ContactLoopRig rig;
  rig.settings.public_endpoint = "203.0.113.5";
  rig.failing_broadcasts = 1;
  CapturedLog log("debug");
  rig.start();
  EXPECT_TRUE(log.contains("🌐 ContactInfo broadcast failed: No peers available for gossip broadcast"));
  EXPECT_EQ(rig.contacts().size(), 0U);
  EXPECT_EQ(rig.adverts(), 1U);  // the advertisement follows the attempt anyway
  rig.cycles(1);
  EXPECT_EQ(rig.contacts().size(), 1U);
  EXPECT_TRUE(log.contains("🌐 ContactInfo broadcast: direct endpoint changed to 203.0.113.5"));
}

TEST(ContactLoop, NoEndpointAndNoRelayWaits) {
  ContactLoopRig rig;
  rig.mode = 4;
  CapturedLog log("debug");
  rig.start();
  rig.cycles(2);
  EXPECT_TRUE(rig.sent.empty());
  EXPECT_TRUE(rig.upserted.empty());
  EXPECT_EQ(log.count("🌐 ContactInfo: no direct endpoint and no relay candidate yet; waiting"), 3U);
  // A relay candidate turns it into a relay-only record.
  rig.candidates = {"RelayPeerKey"};
  rig.cycles(1);
  ASSERT_EQ(rig.contacts().size(), 1U);
  EXPECT_EQ(rig.contacts()[0].quic_addr, "");
  EXPECT_EQ(rig.contacts()[0].relay_via, std::optional<std::string>("RelayPeerKey"));
  EXPECT_TRUE(log.contains("🌐 ContactInfo broadcast: relay-only endpoint active"));
  EXPECT_TRUE(log.contains("🔀 ContactInfo: advertising relay_via=RelayPee… (mode=NoExternalIp"));
  // Without it there is nothing to publish again.
  rig.candidates.clear();
  rig.cycles(1);
  EXPECT_EQ(rig.contacts().size(), 1U);
}

TEST(ContactLoop, DirectModeUsesStunAtMostEvery15Seconds) {
  ContactLoopRig rig;
  rig.mode = 1;
  rig.stun_answer = SocketAddr::parse("8.8.4.4:40000");
  rig.env = {{"PUBLIC_ENDPOINT", "not an endpoint"}};
  CapturedLog log("debug");
  rig.start();
  EXPECT_TRUE(log.contains("🌐 ContactInfo: invalid PUBLIC_ENDPOINT 'not an endpoint'; falling back to STUN/relay"));
  EXPECT_EQ(rig.stun_runs, 1);
  ASSERT_EQ(rig.contacts().size(), 1U);
  EXPECT_EQ(rig.contacts()[0].quic_addr, "8.8.4.4:9001");
  EXPECT_EQ(rig.contacts()[0].udp_addr, "8.8.4.4:8001");
  rig.cycles(4);  // 12 s
  EXPECT_EQ(rig.stun_runs, 1);
  rig.cycles(1);  // 15 s
  EXPECT_EQ(rig.stun_runs, 2);
  // A non-routable answer keeps the last address.
  rig.stun_answer = SocketAddr::parse("10.0.0.5:40000");
  rig.cycles(5);
  EXPECT_EQ(rig.stun_runs, 3);
  EXPECT_TRUE(log.contains("🌐 STUN returned non-routable address 10.0.0.5:40000"));
  EXPECT_EQ(rig.contacts().back().quic_addr, "8.8.4.4:9001");
}

}  // namespace
}  // namespace velta::network
