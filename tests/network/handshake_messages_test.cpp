#include "network/handshake_messages.hpp"

#include <gtest/gtest.h>

#include "node/config.hpp"
#include "testing/scoped_env.hpp"

namespace velta::network {
namespace {

crypto::Ed25519KeyPair message_test_key(std::uint8_t seed) {
  return crypto::ed25519_keypair_from_seed(std::array<std::uint8_t, 32>{seed});
}

HandshakeRequest full_handshake_request() {
  HandshakeRequest r;
  r.nonce.fill(1);
  r.timestamp = 1'700'000'000;
  r.node_pubkey = message_test_key(1).public_key;
  r.node_role = NodeRole::Exchange;
  r.advertised_addr = "198.51.100.7:9001";
  r.quic_port = 9001;
  r.udp_port = 8001;
  r.http_port = 8899;
  r.genesis_hash.fill(2);
  r.slot_zero_unix_ms = 1'600'000'000'000;
  r.slot_duration_ms = 400;
  r.ticks_per_slot = 16;
  r.slots_per_epoch = 172'800;
  r.config_fingerprint.fill(3);
  r.cluster_id.fill(4);
  r.protocol_version = 7;
  r.transport_cert_hash = Bytes32{5};
  r.oldest_block_index = 1200;
  r.signature = sign_handshake(message_test_key(1), signed_fields(r));
  return r;
}

HandshakeResponse full_handshake_response() {
  const HandshakeRequest q = full_handshake_request();
  HandshakeResponse r;
  r.node_pubkey = message_test_key(2).public_key;
  r.timestamp = q.timestamp;
  r.advertised_addr = "203.0.113.5:9001";
  r.node_role = NodeRole::Validator;
  r.nonce = q.nonce;
  r.cluster_id = q.cluster_id;
  r.quic_port = 9005;
  r.udp_port = 8005;
  r.http_port = 8905;
  r.genesis_hash = q.genesis_hash;
  r.slot_zero_unix_ms = q.slot_zero_unix_ms;
  r.slot_duration_ms = 400;
  r.ticks_per_slot = 16;
  r.slots_per_epoch = 172'800;
  r.config_fingerprint = q.config_fingerprint;
  r.protocol_version = 7;
  r.transport_cert_hash = Bytes32{9};
  r.oldest_block_index = 77;
  r.observed_addr = "[2001:db8::7]:50000";
  r.signature = sign_handshake(message_test_key(2), signed_fields(r));
  return r;
}

TEST(HandshakeMessages, SigningPayloadSizes) {
  HandshakeSignedFields bare = signed_fields(full_handshake_request());
  bare.advertised_addr.reset();
  bare.transport_cert_hash.reset();
  const Bytes payload = handshake_signing_payload(bare);
  EXPECT_EQ(payload.size(), 178u);
  EXPECT_EQ(payload.back(), 0);  // the absent certificate hash is one zero byte

  const HandshakeSignedFields full = signed_fields(full_handshake_request());
  EXPECT_EQ(handshake_signing_payload(full).size(), 178u + full.advertised_addr->size() + 32);
}

TEST(HandshakeMessages, ResponseIs319BytesPlusTheObservedAddress) {
  HandshakeResponse r = full_handshake_response();
  r.advertised_addr.reset();
  r.transport_cert_hash.reset();
  for (const std::string observed : {"1.2.3.4:5", "[2001:db8::7]:50000"}) {
    r.observed_addr = observed;
    auto bytes = encode_handshake_response(r);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 319u + observed.size()) << observed;
  }
}

TEST(HandshakeMessages, RoundTripsAndTrailingBytesAreIgnored) {
  const HandshakeRequest request = full_handshake_request();
  auto req_bytes = encode_handshake_request(request);
  ASSERT_TRUE(req_bytes);
  req_bytes->push_back(0xAB);
  auto req_back = decode_handshake_request(*req_bytes);
  ASSERT_TRUE(req_back) << req_back.error().message;
  EXPECT_EQ(*req_back, request);
  EXPECT_TRUE(verify_handshake_signature(req_back->node_pubkey, req_back->signature, signed_fields(*req_back)));

  const HandshakeResponse response = full_handshake_response();
  auto resp_bytes = encode_handshake_response(response);
  ASSERT_TRUE(resp_bytes);
  auto resp_back = decode_handshake_response(*resp_bytes);
  ASSERT_TRUE(resp_back) << resp_back.error().message;
  EXPECT_EQ(*resp_back, response);
  EXPECT_TRUE(verify_handshake_signature(resp_back->node_pubkey, resp_back->signature, signed_fields(*resp_back)));

  // The request's nonce is counted (length 32 first), the response's is raw.
  std::uint64_t nonce_len = 0;
  std::memcpy(&nonce_len, req_bytes->data(), 8);
  EXPECT_EQ(nonce_len, 32u);
}

TEST(HandshakeMessages, DecodeErrors) {
  auto bytes = *encode_handshake_request(full_handshake_request());
  struct Case {
    const char* name;
    std::size_t offset;  // where to write `value` (u64 at a length, u32 at the role)
    std::uint64_t value;
    int width;
    const char* text;
  };
  // nonce length at 0, node_pubkey length at 48, signature length at 88, role at 160.
  const Case cases[] = {
      {"nonce length 31", 0, 31, 8, "invalid length 31, expected a byte array of length 32"},
      {"key length 33", 48, 33, 8, "invalid length 33, expected a byte array of length 32"},
      {"signature length 63", 88, 63, 8, "invalid length 63, expected a byte array of length 64"},
      {"hostile length", 0, 1ULL << 60, 8, "invalid length 1152921504606846976, expected a byte array of length 32"},
      {"role 6", 160, 6, 4, "invalid value: integer `6`, expected variant index 0 <= i < 6"},
  };
  for (const auto& c : cases) {
    Bytes copy = bytes;
    std::memcpy(copy.data() + c.offset, &c.value, c.width);
    auto decoded = decode_handshake_request(copy);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().message, c.text) << c.name;
  }
  auto cut = decode_handshake_response(ByteView(*encode_handshake_response(full_handshake_response())).first(100));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, codec::CompactErrorKind::EndOfInput);
}

TEST(HandshakeMessages, NodeRoleFromExactText) {
  const std::pair<std::optional<std::string>, NodeRole> cases[] = {
      {std::nullopt, NodeRole::Other},      {"validator", NodeRole::Validator}, {"Validator", NodeRole::Other},
      {"validator ", NodeRole::Other},      {"rpc", NodeRole::Rpc},             {"archive", NodeRole::Archive},
      {"wallet", NodeRole::Wallet},         {"exchange", NodeRole::Exchange},   {"full", NodeRole::Other},
  };
  for (const auto& [text, role] : cases) EXPECT_EQ(node_role_from_text(text), role) << text.value_or("<unset>");
}

using test_support::ScopedEnv;

TEST(HandshakeMessages, PortsAndOldestBlockFromTheEnvironment) {
  node::NodeConfig config;
  config.port = 9100;
  config.udp_port = 8100;
  config.http_port = 8900;
  struct Case {
    std::optional<std::string> value;
    bool loaded;
    std::uint16_t expected;
  };
  const Case cases[] = {
      {"+9005", true, 9005}, {"9005", false, 9005}, {"70000", true, 9100}, {"", true, 9100},
      {"-1", true, 9100},    {"9k", false, 9001},   {std::nullopt, false, 9001}, {"+", true, 9100},
  };
  for (const auto& c : cases) {
    ScopedEnv env("QUIC_PORT", c.value);
    EXPECT_EQ(read_handshake_settings(c.loaded ? &config : nullptr).quic_port, c.expected) << c.value.value_or("<unset>");
  }
  {
    ScopedEnv none_udp("UDP_PORT", std::nullopt);
    ScopedEnv none_http("HTTP_PORT", std::nullopt);
    const auto defaults = read_handshake_settings(nullptr);
    EXPECT_EQ(defaults.udp_port, 8001);
    EXPECT_EQ(defaults.http_port, 8899);
    const auto configured = read_handshake_settings(&config);
    EXPECT_EQ(configured.udp_port, 8100);
    EXPECT_EQ(configured.http_port, 8900);
  }
  const std::pair<std::optional<std::string>, std::uint64_t> oldest[] = {
      {"+1200", 1200}, {"-5", 0}, {"12a", 0}, {"", 0}, {"18446744073709551616", 0}, {std::nullopt, 0}};
  for (const auto& [value, expected] : oldest) {
    ScopedEnv env("OLDEST_BLOCK_INDEX", value);
    EXPECT_EQ(read_handshake_settings(nullptr).oldest_block_index, expected) << value.value_or("<unset>");
  }
}

TEST(HandshakeMessages, GenesisHashTextDecoding) {
  const std::string full(64, 'a');
  Bytes32 aa;
  aa.fill(0xaa);
  EXPECT_EQ(decode_genesis_hash(full), aa);
  EXPECT_EQ(decode_genesis_hash(full + "bbbb"), aa);  // the first 32 bytes
  EXPECT_EQ(decode_genesis_hash(std::string(62, 'a')), Bytes32{});
  EXPECT_EQ(decode_genesis_hash(std::string(63, 'a') + "z"), Bytes32{});
}

}  // namespace
}  // namespace velta::network
