#include "network/gossip_codec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gossip_test_support.hpp"
#include "network/gossip_text.hpp"

namespace velta::network {
namespace {

using test_support::filled_gossip_payload;
using test_support::put_bytes;
using test_support::put_text;
using test_support::put_u16;
using test_support::put_u32;
using test_support::put_u64;

GossipMessage message_of(GossipMessageData data, std::string sender = "ab", std::uint8_t ttl = 1) {
  GossipMessage m;
  m.protocol_version = 1;
  m.sender = std::move(sender);
  m.data = std::move(data);
  m.ttl = ttl;
  return m;
}

Bytes encode_ok(const GossipMessage& m) {
  auto bytes = encode_gossip_message(m);
  EXPECT_TRUE(bytes) << bytes.error().message;
  return bytes ? *bytes : Bytes{};
}

// A message frame (version 1, sender "ab") around the given payload bytes, ttl 1, no peers.
Bytes message_frame(const Bytes& payload) {
  Bytes out{1};
  put_text(out, "ab");
  out.insert(out.end(), payload.begin(), payload.end());
  out.push_back(1);
  put_u64(out, 0);
  return out;
}

TEST(GossipCodec, GoldenMessages) {
  Bytes slot_query = {1, 2, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(encode_ok(message_of(gossip::SlotQuery{})), slot_query);

  auto ping = encode_ok(message_of(gossip::HeartbeatPing{}, "", 5));
  EXPECT_EQ(ping, (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0}));

  auto payload = encode_gossip_payload(gossip::SlotResponse{5});
  ASSERT_TRUE(payload);
  EXPECT_EQ(*payload, (Bytes{4, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0}));

  gossip::ValidatorSetDelta delta{gossip::ValidatorSetDeltaOp::Remove, "v", 9};
  Bytes expected_delta;
  put_u32(expected_delta, 30);
  put_u32(expected_delta, 1);
  put_text(expected_delta, "v");
  put_u64(expected_delta, 9);
  EXPECT_EQ(*encode_gossip_payload(delta), expected_delta);

  EXPECT_EQ(*encode_gossip_payload(gossip::Reserved15{}), (Bytes{15, 0, 0, 0}));
}

TEST(GossipCodec, NestedRecordSizes) {
  // Index 4 bytes, then the record.
  EXPECT_EQ(encode_gossip_payload(gossip::ContactInfo{})->size(), 4u + 53u);
  RouteAdvertisementV3 advert;
  advert.schema_version = 0;
  EXPECT_EQ(encode_gossip_payload(gossip::RouteAdvertV3{advert})->size(), 4u + 36u);
  EXPECT_EQ(encode_gossip_payload(spillway::SpillwayChunk{})->size(), 4u + 143u);

  gossip::CrossShardEnvelope failed;
  failed.message.status = sharding::cross_shard::Failed{"x"};
  failed.message.payload = sharding::cross_shard::GovernanceBroadcastPayload{};
  // 8+8+2+2, payload 4+8+8, three texts, 8+8, no proof, status 4+8+1.
  EXPECT_EQ(encode_gossip_payload(failed)->size(), 4u + 20u + 20u + 24u + 16u + 1u + 13u);

  auto hello = encode_udp_hello(UdpHello{"id", 0x1111, 0x2222, 0x3333});
  ASSERT_TRUE(hello);
  Bytes expected_hello;
  put_text(expected_hello, "id");
  put_u16(expected_hello, 0x1111);
  put_u16(expected_hello, 0x2222);
  put_u16(expected_hello, 0x3333);
  EXPECT_EQ(*hello, expected_hello);
  EXPECT_EQ(hello->size(), 16u);
  EXPECT_EQ(*decode_udp_hello(*hello), (UdpHello{"id", 0x1111, 0x2222, 0x3333}));
}

TEST(GossipCodec, EveryKindRoundTrips) {
  for (std::size_t kind = 0; kind < kGossipKindCount; ++kind) {
    SCOPED_TRACE(std::string(message_kind_name(kind)));
    GossipMessage m = message_of(filled_gossip_payload(kind));
    m.known_peers = {"10.0.0.1:9000", "10.0.0.2:9000"};
    const Bytes first = encode_ok(m);
    auto decoded = decode_gossip_message(first);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->data.index(), kind);
    EXPECT_EQ(*decoded, m);
    EXPECT_EQ(encode_ok(*decoded), first);

    // The payload alone is field 3 of the message, byte for byte.
    auto size = gossip_data_encoded_size(m);
    ASSERT_TRUE(size);
    Bytes data;
    ASSERT_TRUE(write_gossip_data(data, m));
    EXPECT_EQ(data.size(), *size);
    EXPECT_EQ(Bytes(first.begin() + 11, first.begin() + 11 + static_cast<std::ptrdiff_t>(data.size())), data);

    // Every truncation fails as a short input, never with a partial message.
    for (std::size_t cut = 0; cut < first.size(); ++cut) {
      auto short_read = decode_gossip_message(ByteView(first.data(), cut));
      ASSERT_FALSE(short_read) << "cut at " << cut;
      EXPECT_EQ(short_read.error().kind, codec::CompactErrorKind::EndOfInput) << "cut at " << cut;
    }
  }
}

TEST(GossipCodec, KindNames) {
  EXPECT_EQ(message_kind_name(GossipMessageData{gossip::HeartbeatPing{}}), "HeartbeatPing");
  EXPECT_EQ(message_kind_name(GossipMessageData{gossip::Reserved14{}}), "_Reserved14");
  EXPECT_EQ(message_kind_name(GossipMessageData{gossip::CrossShardEnvelope{}}), "CrossShardEnvelope");
  EXPECT_EQ(message_kind_name(GossipMessageData{spillway::SpillwayChunk{}}), "SpillwayChunk");
  EXPECT_EQ(message_kind_name(51), "");
}

TEST(GossipCodec, SizeBound) {
  // 1 + 8 (empty sender) + 4 + 8 + text + 1 + 8 bytes.
  GossipMessage m = message_of(gossip::TextMessage{std::string(10'000'000 - 30, 'x')}, "");
  auto at_limit = encode_gossip_message(m);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->size(), 10'000'000u);
  EXPECT_TRUE(decode_gossip_message(*at_limit));

  std::get<gossip::TextMessage>(m.data).message.push_back('x');
  auto over = encode_gossip_message(m);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "the size limit has been reached");
  // The payload alone (4 + 8 + text) against a budget.
  EXPECT_EQ(*encoded_payload_size(m.data, 9'999'983), 9'999'983u);
  auto over_budget = encoded_payload_size(m.data, 9'999'982);
  ASSERT_FALSE(over_budget);
  EXPECT_EQ(over_budget.error().message, "the size limit has been reached");
  auto unbounded = encode_gossip_message_unbounded(m);
  ASSERT_TRUE(unbounded);
  EXPECT_EQ(unbounded->size(), 10'000'001u);
  auto read_over = decode_gossip_message(*unbounded);
  ASSERT_FALSE(read_over);
  EXPECT_EQ(read_over.error().message, "the size limit has been reached");
}

TEST(GossipCodec, KnownPeersEncodeInOneOrder) {
  GossipMessage a = message_of(gossip::Ping{});
  GossipMessage b = a;
  for (const char* p : {"c:1", "a:1", "b:1"}) a.known_peers.insert(p);
  for (const char* p : {"b:1", "c:1", "a:1"}) b.known_peers.insert(p);
  EXPECT_EQ(encode_ok(a), encode_ok(b));
}

TEST(GossipCodec, TrailingBytesIgnored) {
  Bytes bytes = encode_ok(message_of(gossip::Pong{}));
  const GossipMessage expected = *decode_gossip_message(bytes);
  bytes.push_back(0xff);
  auto decoded = decode_gossip_message(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, expected);
}

// Payload bytes of a kind with the given body.
Bytes kind_bytes(std::uint32_t kind, const Bytes& body) {
  Bytes out;
  put_u32(out, kind);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

struct Malformed {
  const char* name;
  Bytes payload;
  std::string error;
  bool payload_only = false;  // decoded without the message around it
};

TEST(GossipCodec, MalformedInputs) {
  const std::string eof = "io error: unexpected end of file";
  std::vector<Malformed> cases;
  cases.push_back({"kind 51", kind_bytes(51, {}), "invalid value: integer `51`, expected variant index 0 <= i < 51"});
  {
    Bytes body;
    put_u32(body, 3);
    put_text(body, "{}");
    put_u64(body, 1);
    cases.push_back({"delta op 3", kind_bytes(30, body), "invalid value: integer `3`, expected variant index 0 <= i < 3"});
  }
  {
    // msg_id, sequence, from_shard, to_shard, then the payload index.
    Bytes body;
    put_u64(body, 1);
    put_u64(body, 2);
    put_u16(body, 0);
    put_u16(body, 1);
    Bytes bad_payload = body;
    put_u32(bad_payload, 3);
    cases.push_back({"cross-shard payload 3", kind_bytes(50, bad_payload),
                     "invalid value: integer `3`, expected variant index 0 <= i < 3"});
    Bytes bad_status = body;
    put_u32(bad_status, 0);  // Transfer
    put_text(bad_status, "a");
    put_text(bad_status, "b");
    put_u64(bad_status, 5);
    put_text(bad_status, "tx");
    put_u64(bad_status, 1);
    put_u64(bad_status, 2);
    put_text(bad_status, "root");
    bad_status.push_back(0);  // no proof
    put_text(bad_status, "hash");
    put_u32(bad_status, 4);
    cases.push_back({"cross-shard status 4", kind_bytes(50, bad_status),
                     "invalid value: integer `4`, expected variant index 0 <= i < 4"});
  }
  {
    Bytes body;
    put_text(body, "pk");
    put_u64(body, 1);
    body.push_back(2);  // is_online
    cases.push_back({"bool 2", kind_bytes(31, body), "invalid u8 while decoding bool, expected 0 or 1, found 2"});
  }
  {
    Bytes body;
    for (int i = 0; i < 4; ++i) put_text(body, "");
    put_u16(body, 1);
    put_u64(body, 2);
    put_text(body, "");
    body.push_back(0);
    body.push_back(255);  // any reachability mode is accepted
    body.push_back(2);    // relay_via tag
    cases.push_back({"relay_via tag 2", kind_bytes(40, body), "tag for enum is not valid, found 2"});
  }
  {
    // A finalized bundle: an empty block (19 fields), then one vote.
    Bytes block;
    put_u64(block, 0);
    put_text(block, "");
    put_u64(block, 0);
    put_u64(block, 0);  // no transactions
    put_text(block, "");
    put_text(block, "");
    put_u64(block, 0);
    put_text(block, "");
    put_text(block, "");
    put_u64(block, 0);
    put_text(block, "");
    block.push_back(0);
    put_text(block, "");
    put_text(block, "");
    put_u32(block, 0);
    put_bytes(block, {0, 0, 0, 0});  // anchor, offsets, stub, vrf proof
    Bytes head;
    put_u64(head, 1);  // one bundle
    head.insert(head.end(), block.begin(), block.end());
    put_u64(head, 1);  // one vote
    put_u64(head, 7);  // slot
    head.insert(head.end(), 64, 0);  // block and parent hash
    Bytes long_key = head;
    put_u64(long_key, 33);
    long_key.insert(long_key.end(), 33, 1);
    cases.push_back({"vote key count 33", kind_bytes(38, long_key), "Ed25519 public key must be 32 bytes, got 33"});
    Bytes bad_sig = head;
    put_u64(bad_sig, 32);
    const auto key = crypto::ed25519_keypair_from_seed(std::array<std::uint8_t, 32>{7}).public_key;
    bad_sig.insert(bad_sig.end(), key.begin(), key.end());
    put_u64(bad_sig, 0);  // lockout
    bad_sig.insert(bad_sig.end(), 63, 0);
    bad_sig.push_back(32);
    cases.push_back({"vote signature last byte 32", kind_bytes(38, bad_sig), "signature error"});
  }
  {
    Bytes body;
    put_u64(body, std::uint64_t{1} << 40);
    body.insert(body.end(), 10, 0);
    cases.push_back({"hostile peer count", kind_bytes(7, body), eof, true});
    cases.push_back({"hostile block count", kind_bytes(19, body), eof, true});
    cases.push_back({"hostile bundle count", kind_bytes(38, body), eof, true});
  }
  {
    Bytes body;
    put_u64(body, 100);
    put_bytes(body, {'a', 'b'});
    cases.push_back({"text longer than input", kind_bytes(2, body), "io error: "});
  }
  cases.push_back({"index cut short", Bytes{4, 0}, eof, true});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.payload_only) {
      auto decoded = decode_gossip_payload(c.payload);
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().message, c.error);
    } else {
      auto decoded = decode_gossip_message(message_frame(c.payload));
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().message, c.error);
    }
  }
}

TEST(GossipCodec, InvalidUtf8Refused) {
  Bytes body;
  put_text(body, "\xc3\x28");
  auto decoded = decode_gossip_message(message_frame(kind_bytes(2, body)));
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().kind, codec::CompactErrorKind::Utf8);
}

}  // namespace
}  // namespace velta::network
