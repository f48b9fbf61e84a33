#include "network/contact_info_store.hpp"

#include <gtest/gtest.h>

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

struct ContactRig : testing::WallClockRig {
  const crypto::Ed25519KeyPair peer = test_keypair(7);
};

TEST(ContactUpsert, OwnRecordIsIgnoredSilently) {
  ContactRig rig;
  test_support::CapturedLog log;
  EXPECT_FALSE(upsert_contact_info(*rig.manager, signed_contact(*rig.identity, 1)));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(rig.manager->peers().empty());
}

TEST(ContactUpsert, ABadSignatureGivesOneWarningAndChangesNothing) {
  ContactRig rig;
  test_support::CapturedLog log;
  auto info = signed_contact(rig.peer, 1);
  info.signature_b58[5] = info.signature_b58[5] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(upsert_contact_info(*rig.manager, info));
  auto unsigned_relay = signed_contact(rig.peer, 2);
  unsigned_relay.relay_via = "relay";  // part of the signed bytes
  EXPECT_FALSE(upsert_contact_info(*rig.manager, unsigned_relay));
  EXPECT_EQ(log.count("🛑 ContactInfo rejected: bad signature from " + key_text(rig.peer).substr(0, 8)), 2u);
  EXPECT_EQ(log.lines().size(), 2u);
  EXPECT_TRUE(rig.manager->peers().empty());
  EXPECT_FALSE(rig.manager->contacts().contact_infos.contains(key_text(rig.peer)));
}

TEST(ContactUpsert, AcceptanceSpacingAndFreshness) {
  const struct {
    std::int64_t after_ms;
    std::uint64_t second_wallclock;
    bool second_accepted;
  } cases[] = {
      {4'999, 2'000, false},
      {5'000, 2'000, true},
      {5'000, 1'000, false},  // equal wallclock_ms
      {5'000, 999, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.after_ms << " " << c.second_wallclock);
    ContactRig rig;
    ASSERT_TRUE(upsert_contact_info(*rig.manager, signed_contact(rig.peer, 1'000)));
    rig.wall.set_unix_millis(kStartMs + c.after_ms);
    const auto second = upsert_contact_info(*rig.manager, signed_contact(rig.peer, c.second_wallclock, "10.0.0.2:9001"));
    EXPECT_EQ(second.has_value(), c.second_accepted);
    const auto held = rig.manager->contacts().contact_infos.get(key_text(rig.peer));
    ASSERT_TRUE(held);
    EXPECT_EQ(held->wallclock_ms, c.second_accepted ? c.second_wallclock : 1'000u);
  }
}

TEST(ContactUpsert, TrustedAndUntrustedFields) {
  const struct {
    bool relay_capable;
    std::uint8_t reachability;
    bool trusted;
  } cases[] = {{false, 2, false}, {false, 1, true}, {true, 3, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.relay_capable << " " << int{c.reachability});
    ContactRig rig;
    ASSERT_TRUE(upsert_contact_info(
        *rig.manager, signed_contact(rig.peer, 1, "10.0.0.1:9001", "10.0.0.1:8001", "10.0.0.1:8901", c.relay_capable,
                                     c.reachability)));
    const auto p = rig.get(key_text(rig.peer));
    EXPECT_EQ(p.validator_pubkey, key_text(rig.peer));
    EXPECT_EQ(p.advertised_quic_port, 9001);
    EXPECT_EQ(p.advertised_udp_port, 8001);
    EXPECT_EQ(p.advertised_http_port, 8901);
    EXPECT_EQ(p.udp_addr, addr("10.0.0.1:8001"));
    EXPECT_EQ(p.quic_addr.has_value(), c.trusted);
    EXPECT_EQ(p.gossip_state.has_value(), c.trusted);
    EXPECT_EQ(p.score.load(), 0);
  }
}

TEST(ContactUpsert, AnUnparsableAddressOnlySkipsItsFields) {
  ContactRig rig;
  PeerInfo known(key_text(rig.peer), rig.now - 5s);
  known.advertised_http_port = 8080;
  known.validator_pubkey = "bound-elsewhere";
  rig.add(known);
  ASSERT_TRUE(upsert_contact_info(*rig.manager, signed_contact(rig.peer, 1, "10.0.0.1:9001", "10.0.0.1:8001", "nowhere")));
  const auto p = rig.get(key_text(rig.peer));
  EXPECT_EQ(p.advertised_http_port, 8080);
  EXPECT_EQ(p.validator_pubkey, "bound-elsewhere");
  EXPECT_EQ(p.last_seen(), rig.now);
}

TEST(ContactUpsert, AFullRegistryTakesNoNewKeyButRefreshesKnownOnes) {
  ContactRig rig;
  for (std::size_t i = 0; i + 1 < kMaxPeers; ++i) rig.add(PeerInfo("p" + std::to_string(i), rig.now));
  const auto known = test_keypair(8);
  rig.add(PeerInfo(key_text(known), rig.now - 10s));
  EXPECT_FALSE(upsert_contact_info(*rig.manager, signed_contact(rig.peer, 1)));
  EXPECT_FALSE(rig.manager->peers().contains(key_text(rig.peer)));
  EXPECT_TRUE(rig.manager->contacts().last_accepted.empty());
  EXPECT_TRUE(upsert_contact_info(*rig.manager, signed_contact(known, 1)));
  EXPECT_EQ(rig.get(key_text(known)).last_seen(), rig.now);
}

TEST(ContactUpsert, ContactEntriesGoWithTheirRecord) {
  ContactRig rig;
  ASSERT_TRUE(upsert_contact_info(*rig.manager, signed_contact(rig.peer, 1)));
  rig.manager->remove_peer(key_text(rig.peer));
  EXPECT_TRUE(rig.manager->contacts().contact_infos.empty());
  EXPECT_TRUE(rig.manager->contacts().last_accepted.empty());
  // Without the old acceptance time the key is accepted again at once.
  EXPECT_TRUE(upsert_contact_info(*rig.manager, signed_contact(rig.peer, 1)));
}

}  // namespace
}  // namespace velta::network
