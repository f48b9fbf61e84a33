#include "network/hello_handling.hpp"

#include <gtest/gtest.h>

#include "network/contact_info_store.hpp"
#include "network/memory_connection.hpp"
#include "registry_fixture.hpp"
#include "testing/captured_log.hpp"
#include "util/clock.hpp"

namespace velta::network {
namespace {

using namespace std::chrono_literals;
using testing::addr;
using testing::key_text;
using testing::signed_contact;
using testing::test_keypair;
constexpr std::int64_t kStartMs = testing::kRigStartMs;

struct HelloRig : testing::WallClockRig {
  const crypto::Ed25519KeyPair sender = test_keypair(9);
  const std::string id = key_text(sender);

  void hello(const char* source, std::uint16_t udp = 8001, std::uint16_t quic = 9001, std::uint16_t http = 8901) {
    run(handle_hello(addr(source), manager, HelloRecord{id, udp, quic, http}));
  }
  // Makes the sender's signed contact record known (behind a NAT: the contact itself sets no
  // QUIC address or gossip state).
  void sign_contact(const char* quic, const char* udp) {
    ASSERT_TRUE(upsert_contact_info(*manager, signed_contact(sender, 1, quic, udp, "10.0.0.1:8901", false, 2)));
  }
};

TEST(Hello, PortTable) {
  const struct {
    const char* source;
    std::uint16_t udp, quic, http;
    bool accepted;
    const char* line;  // a log line part that must show, or null
  } cases[] = {
      {"10.0.0.1:8001", 8001, 1023, 8901, false, "invalid QUIC port 1023 from 10.0.0.1:8001"},
      {"10.0.0.1:8001", 8001, 1024, 8901, true, nullptr},
      {"10.0.0.1:40000", 0, 9001, 8901, true, "advertised UDP 0 but inbound port 40000 looked sane"},
      {"10.0.0.1:500", 0, 9001, 8901, false, "invalid UDP port 0 and inbound port 500 also invalid"},
      {"10.0.0.1:8001", 8001, 9001, 80, true, nullptr},
      {"10.0.0.1:8001", 8001, 1100, 80, true, "did not advertise a valid HTTP port (reported 80)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.source << " " << c.udp << " " << c.quic << " " << c.http);
    HelloRig rig;
    test_support::CapturedLog log;
    rig.hello(c.source, c.udp, c.quic, c.http);
    EXPECT_EQ(rig.manager->peers().contains(rig.id), c.accepted);
    if (c.line) {
      EXPECT_TRUE(log.contains(c.line));
    }
    EXPECT_EQ(log.contains("did not advertise a valid HTTP port"), c.http == 80 && c.quic == 1100);
    if (c.udp == 0 && c.accepted) {
      EXPECT_TRUE(log.contains("observed_udp=10.0.0.1:40000"));
    }
  }
}

TEST(Hello, UnusableIdentitiesAreDropped) {
  HelloRig rig;
  test_support::CapturedLog log;
  const auto own = key_text(*rig.identity);
  rig.run(handle_hello(addr("10.0.0.1:8001"), rig.manager, HelloRecord{own, 0, 0, 0}));
  EXPECT_TRUE(log.has("Dropping Hello echo from 10.0.0.1:8001", util::log::Level::debug));
  const std::array<std::uint8_t, 33> long_key{1};
  for (std::string bad : {std::string(), util::base58_encode(std::span(long_key).first(31)),
                          util::base58_encode(long_key), std::string("not-base58-0OIl")}) {
    rig.run(handle_hello(addr("10.0.0.1:8001"), rig.manager, HelloRecord{bad, 8001, 9001, 8901}));
  }
  EXPECT_EQ(log.count("(invalid identity payload)"), 4u);
  EXPECT_TRUE(rig.manager->peers().empty());
}

TEST(Hello, PresenceOnlyThenSignedContact) {
  HelloRig rig;
  rig.hello("10.0.0.1:8001");
  {
    const auto p = rig.get(rig.id);
    EXPECT_EQ(p.score.load(), 10);
    EXPECT_FALSE(p.quic_addr || p.udp_addr || p.gossip_state || p.advertised_quic_port);
  }
  EXPECT_EQ(rig.store->queued, 1);
  rig.now += 1s;
  rig.hello("10.0.0.1:8001");
  EXPECT_EQ(rig.store->queued, 1);  // nothing changed: nothing saved
  EXPECT_EQ(rig.get(rig.id).last_seen(), rig.now);

  rig.sign_contact("10.0.0.1:9001", "10.0.0.1:8001");
  rig.hello("10.0.0.1:8001");
  const auto p = rig.get(rig.id);
  EXPECT_EQ(p.quic_addr, addr("10.0.0.1:9001"));
  EXPECT_EQ(p.udp_addr, addr("10.0.0.1:8001"));
  EXPECT_EQ(p.gossip_state->addr, addr("10.0.0.1:8001"));
  EXPECT_EQ(p.advertised_http_port, 8901);
  EXPECT_EQ(p.score.load(), 10);  // an existing record keeps its score
  EXPECT_EQ(rig.store->queued, 2);
}

TEST(Hello, AFirstSignedHelloCreatesAFullRecord) {
  HelloRig rig;
  rig.sign_contact("10.0.0.1:9001", "10.0.0.1:8001");
  rig.manager->peers().clear();  // the contact entry stays for this check only
  rig.hello("10.0.0.1:8001");
  const auto p = rig.get(rig.id);
  EXPECT_EQ(p.quic_addr, addr("10.0.0.1:9001"));
  EXPECT_EQ(p.gossip_state->addr, addr("10.0.0.1:8001"));
  EXPECT_EQ(p.advertised_quic_port, 9001);
  EXPECT_EQ(p.advertised_udp_port, 8001);
  EXPECT_EQ(p.score.load(), 100);
  EXPECT_FALSE(p.quic_state);
}

TEST(Hello, StaleRoutesGoAndAliasesMergeIntoTheSender) {
  HelloRig rig;
  rig.sign_contact("10.0.0.1:9001", "10.0.0.1:8001");
  PeerInfo stale("OtherNode", rig.now);
  stale.quic_addr = addr("10.0.0.1:9001");
  rig.add(stale);
  PeerInfo neighbour("NeighbourNode", rig.now);  // same IP, another port, not an alias
  neighbour.quic_addr = addr("10.0.0.1:9555");
  rig.add(neighbour);
  auto alias_conn = make_memory_connection(addr("10.0.0.1:9001"));
  PeerInfo alias("bootstrap_10.0.0.1_9001", rig.now);
  alias.quic_state = QuicPeerState{addr("10.0.0.1:9001"), alias_conn, true};
  rig.add(alias);
  PeerInfo address_alias("10.0.0.1:7000", rig.now);
  address_alias.udp_addr = addr("10.0.0.1:7000");
  rig.add(address_alias);
  test_support::CapturedLog log;
  rig.hello("10.0.0.1:8001");
  EXPECT_FALSE(rig.manager->peers().contains("OtherNode"));
  EXPECT_TRUE(log.has("Evicting stale peer 'OtherNode'", util::log::Level::warn));
  EXPECT_TRUE(rig.manager->peers().contains("NeighbourNode"));
  EXPECT_FALSE(rig.manager->peers().contains("bootstrap_10.0.0.1_9001"));
  EXPECT_FALSE(rig.manager->peers().contains("10.0.0.1:7000"));
  const auto p = rig.get(rig.id);
  ASSERT_TRUE(p.quic_state);
  EXPECT_EQ(p.quic_state->connection, alias_conn);
  EXPECT_TRUE(p.quic_state->is_inbound);
}

TEST(Hello, AnAliasConnectionIsReleasedWhenTheSenderHasOne) {
  HelloRig rig;
  rig.sign_contact("10.0.0.1:9001", "10.0.0.1:8001");
  auto own_conn = make_memory_connection();
  rig.manager->peers().update(rig.id, [&](PeerInfo& p) { p.quic_state = QuicPeerState{addr("10.0.0.1:9001"), own_conn, false}; });
  std::weak_ptr<QuicConnection> alias_conn;
  {
    PeerInfo alias("bootstrap_10.0.0.1_9001", rig.now);
    auto conn = make_memory_connection();
    alias_conn = conn;
    alias.quic_state = QuicPeerState{addr("10.0.0.1:9001"), std::move(conn), true};
    rig.add(std::move(alias));
  }
  rig.hello("10.0.0.1:8001");
  EXPECT_TRUE(alias_conn.expired());
  EXPECT_EQ(rig.get(rig.id).quic_state->connection, own_conn);
}

TEST(Hello, TenHellosInOneSecondBroadcastAndRefreshOnce) {
  HelloRig rig;
  rig.directory->copy = ValidatorSetCopy{"[]", 0, 7, 3};
  for (int i = 0; i < 10; ++i) {
    rig.hello("10.0.0.1:8001");
    rig.wall.advance(100ms);
  }
  ASSERT_EQ(rig.broadcasts.size(), 1u);
  const auto& snapshot = std::get<gossip::ValidatorSetSnapshot>(rig.broadcasts[0].data);
  EXPECT_EQ(snapshot.epoch, 3u);
  EXPECT_EQ(snapshot.total_stake, 7u);
  EXPECT_EQ(rig.broadcasts[0].sender, rig.own);
  EXPECT_EQ(rig.directory->refreshes, 1);
}

TEST(Hello, AFailedBroadcastLetsTheNextHelloTryAgain) {
  HelloRig rig;
  rig.broadcast_fails = true;
  test_support::CapturedLog log;
  rig.hello("10.0.0.1:8001");
  rig.wall.advance(10ms);
  rig.hello("10.0.0.1:8001");
  EXPECT_EQ(rig.broadcasts.size(), 2u);
  EXPECT_EQ(log.count("Failed to broadcast snapshot: No peers available for gossip broadcast"), 2u);
  rig.with_directory = false;  // no directory: no broadcast, the refresh throttle still moves
  rig.wall.advance(20s);
  rig.hello("10.0.0.1:8001");
  EXPECT_EQ(rig.broadcasts.size(), 2u);
  EXPECT_EQ(rig.manager->last_hello_refresh_ms.load(), static_cast<std::uint64_t>(kStartMs + 20'010));
}

TEST(Hello, AFullRegistryCreatesNoRecordButRefreshesKnownOnes) {
  HelloRig rig;
  for (std::size_t i = 0; i < kMaxPeers; ++i) rig.add(PeerInfo("p" + std::to_string(i), rig.now - 10s));
  rig.hello("10.0.0.1:8001");
  EXPECT_FALSE(rig.manager->peers().contains(rig.id));
  EXPECT_EQ(rig.store->queued, 0);
  const auto known = test_keypair(10);
  rig.manager->remove_peer("p0");
  rig.add(PeerInfo(key_text(known), rig.now - 10s));
  rig.run(handle_hello(addr("10.0.0.2:8001"), rig.manager, HelloRecord{key_text(known), 8001, 9001, 8901}));
  EXPECT_EQ(rig.get(key_text(known)).last_seen(), rig.now);
}

}  // namespace
}  // namespace velta::network
