#include "network/gossip_envelope.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "gossip_test_support.hpp"
#include "netparams/network.hpp"
#include "network/gossip_codec.hpp"
#include "network/gossip_dedup.hpp"
#include "util/base58.hpp"

namespace velta::network {
namespace {

using test_support::put_text;
using test_support::put_u64;

crypto::Ed25519KeyPair test_key(std::uint8_t seed) {
  return crypto::ed25519_keypair_from_seed(std::array<std::uint8_t, 32>{seed});
}

GossipEnvelope signed_envelope() {
  GossipEnvelope env = new_envelope(gossip::SlotBroadcast{10, 8, "abcdef", 1234});
  env.known_peers = {"10.0.0.1:9000"};
  auto signed_env = sign_envelope(std::move(env), test_key(1));
  EXPECT_TRUE(signed_env);
  return *signed_env;
}

TEST(GossipEnvelope, FreshEnvelopeLayout) {
  const GossipEnvelope env = new_envelope(gossip::HeartbeatPing{});
  ASSERT_TRUE(env.trace_id);
  const std::string& id = *env.trace_id;
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[8], '-');
  EXPECT_EQ(id[14], '4');  // version 4
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_NE(new_envelope(gossip::HeartbeatPing{}).trace_id, env.trace_id);

  Bytes expected;
  put_u64(expected, 32);
  const auto cluster = netparams::cluster_identifier();
  expected.insert(expected.end(), cluster.begin(), cluster.end());
  test_support::put_u32(expected, 0);  // HeartbeatPing
  expected.push_back(1);
  put_text(expected, id);
  expected.push_back(0);  // signature
  expected.push_back(0);  // sender key
  expected.push_back(3);  // ttl
  put_u64(expected, 0);   // known peers
  auto bytes = encode_envelope(env);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, expected);

  bytes->push_back(7);  // trailing bytes are ignored
  auto decoded = decode_envelope(*bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, env);
}

TEST(GossipEnvelope, SignedEnvelopeVerifiesAfterRoundTrip) {
  const GossipEnvelope env = signed_envelope();
  ASSERT_TRUE(env.signature && env.sender_pubkey);
  EXPECT_EQ(env.signature->size(), 64u);
  EXPECT_TRUE(verify_envelope_signature(env));
  auto decoded = decode_envelope(*encode_envelope(env));
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(verify_gossip_envelope(*decoded));
}

TEST(GossipEnvelope, AnyChangeAfterSigningFails) {
  const std::vector<std::pair<const char*, std::function<void(GossipEnvelope&)>>> changes = {
      {"trace_id byte", [](GossipEnvelope& e) { (*e.trace_id)[0] = (*e.trace_id)[0] == 'a' ? 'b' : 'a'; }},
      {"data", [](GossipEnvelope& e) { std::get<gossip::SlotBroadcast>(e.data).finalized_slot += 1; }},
      {"ttl", [](GossipEnvelope& e) { e.ttl = 2; }},
      {"cluster_id", [](GossipEnvelope& e) { e.cluster_id[31] ^= 1; }},
      {"known_peers", [](GossipEnvelope& e) { e.known_peers.insert("10.0.0.2:9000"); }},
      {"trace_id removed", [](GossipEnvelope& e) { e.trace_id.reset(); }},
      {"other signer key", [](GossipEnvelope& e) {
         const auto other = test_key(2).public_key;
         e.sender_pubkey = Bytes(other.begin(), other.end());
       }},
      {"signature 63 bytes", [](GossipEnvelope& e) { e.signature->pop_back(); }},
      {"signature 65 bytes", [](GossipEnvelope& e) { e.signature->push_back(0); }},
      {"signature last byte 32 or more", [](GossipEnvelope& e) { e.signature->back() |= 0xe0; }},
      {"signature absent", [](GossipEnvelope& e) { e.signature.reset(); }},
      {"key absent", [](GossipEnvelope& e) { e.sender_pubkey.reset(); }},
      {"key 31 bytes", [](GossipEnvelope& e) { e.sender_pubkey->pop_back(); }},
      {"key not a point", [](GossipEnvelope& e) { e.sender_pubkey = Bytes(32, 0xff); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    GossipEnvelope env = signed_envelope();
    change(env);
    EXPECT_FALSE(verify_envelope_signature(env));
  }
}

TEST(GossipEnvelope, SizeLimit) {
  // 40 + 4 + 8 + text + (1 + 8 + 36) + 1 + 1 + 1 + 8 bytes.
  GossipEnvelope env = new_envelope(gossip::TextMessage{std::string(10'000'000 - 108, 'x')});
  auto at_limit = encode_envelope(env);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->size(), 10'000'000u);

  std::get<gossip::TextMessage>(env.data).message.push_back('x');
  auto over = encode_envelope(env);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "the size limit has been reached");
  auto signed_over = sign_envelope(env, test_key(1));
  EXPECT_FALSE(signed_over);

  auto unbounded = encode_envelope_unbounded(env);
  ASSERT_TRUE(unbounded);
  EXPECT_EQ(unbounded->size(), 10'000'001u);
  // The bounded read fails, the unbounded retry reads it.
  auto decoded = decode_envelope(*unbounded);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, env);
}

TEST(GossipEnvelope, ClusterIdLengthOtherThan32Refused) {
  for (std::uint64_t length : {31u, 33u}) {
    SCOPED_TRACE(length);
    Bytes bytes;
    put_u64(bytes, length);
    bytes.insert(bytes.end(), length, 1);
    test_support::put_u32(bytes, 0);
    bytes.insert(bytes.end(), {0, 0, 0, 3});
    put_u64(bytes, 0);
    auto decoded = decode_envelope(bytes);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().configured_err.message, "expected 32 bytes for cluster_id");
    EXPECT_EQ(decoded.error().default_err.message, "expected 32 bytes for cluster_id");
  }
}

TEST(GossipEnvelope, BadTagRefused) {
  Bytes bytes = *encode_envelope(new_envelope(gossip::Ping{}));
  bytes[40 + 4] = 2;  // trace_id tag
  auto decoded = decode_envelope(bytes);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().configured_err.message, "tag for enum is not valid, found 2");
}

SignedContactInfo signed_contact(const crypto::Ed25519KeyPair& key, std::optional<std::string> relay_via) {
  SignedContactInfo info;
  info.pubkey_b58 = util::base58_encode(key.public_key);
  info.quic_addr = "1.2.3.4:9000";
  info.udp_addr = "1.2.3.4:9001";
  info.http_addr = "1.2.3.4:8080";
  info.shred_version = 7;
  info.wallclock_ms = 1'700'000'000'000;
  info.relay_capable = true;
  info.reachability_mode = 2;
  info.relay_via = std::move(relay_via);
  info.signature_b58 = util::base58_encode(crypto::ed25519_sign(key, contact_info_signing_bytes(info)));
  return info;
}

TEST(SignedRecords, ContactInfo) {
  const auto key = test_key(3);
  const SignedContactInfo info = signed_contact(key, std::nullopt);
  EXPECT_TRUE(verify_contact_info(info));
  EXPECT_EQ(contact_info_signing_bytes(info), contact_info_signing_bytes(signed_contact(key, "")));

  Bytes expected;
  for (std::string_view part : {info.pubkey_b58, info.quic_addr, info.udp_addr, info.http_addr}) {
    expected.insert(expected.end(), part.begin(), part.end());
    expected.push_back(0x1f);
  }
  expected.insert(expected.end(), {7, 0, 0x1f});
  put_u64(expected, info.wallclock_ms);
  expected.insert(expected.end(), {0x1f, 1, 0x1f, 2, 0x1f});
  EXPECT_EQ(contact_info_signing_bytes(info), expected);

  SignedContactInfo changed = info;
  changed.shred_version = 8;
  EXPECT_FALSE(verify_contact_info(changed));
  changed = info;
  changed.signature_b58 = "not base58 0OIl";
  EXPECT_FALSE(verify_contact_info(changed));
  changed = signed_contact(key, "relay:1");
  changed.relay_via = "relay:2";
  EXPECT_FALSE(verify_contact_info(changed));
}

TEST(SignedRecords, RouteAdvertisement) {
  const auto key = test_key(4);
  const RouteAdvertisementV3 advert = sign_route_advertisement(key, "1.2.3.4:9000", std::nullopt, {"ab", "c"}, true);
  EXPECT_EQ(advert.schema_version, 3);
  EXPECT_TRUE(verify_route_advertisement(advert));

  RouteAdvertisementV3 other = advert;
  other.relay_via_set = {"abc"};
  EXPECT_NE(route_advertisement_signing_bytes(other), route_advertisement_signing_bytes(advert));
  other.relay_via_set = {"c", "ab"};
  EXPECT_NE(route_advertisement_signing_bytes(other), route_advertisement_signing_bytes(advert));
  EXPECT_FALSE(verify_route_advertisement(other));

  RouteAdvertisementV3 schema2 = advert;
  schema2.schema_version = 2;
  schema2.signature_b58 = util::base58_encode(crypto::ed25519_sign(key, route_advertisement_signing_bytes(schema2)));
  EXPECT_FALSE(verify_route_advertisement(schema2));
}

TEST(GossipDedupKey, GoldenAndTtlSensitive) {
  GossipMessage m;
  m.protocol_version = 1;
  m.sender = "ab";
  m.data = gossip::SlotQuery{};
  m.ttl = 1;
  // SHA-256 of the 24 bytes of this message.
  EXPECT_EQ(gossip_dedup_key(m), "ab2b9bbcf8a122616267d3c2e14e8d133a67c306a85f87d5a22930d3b05ab4ac");
  m.ttl = 2;
  EXPECT_EQ(gossip_dedup_key(m), "01b4d8e5175a4dedcc0673234ef8a5355c773ff6347d99b3c448f012f2413656");

  GossipMessage a = m, b = m;
  a.known_peers = {"x:1", "y:1"};
  b.known_peers = {"y:1", "x:1"};
  EXPECT_EQ(gossip_dedup_key(a), gossip_dedup_key(b));
}

}  // namespace
}  // namespace velta::network
