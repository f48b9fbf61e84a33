#include "network/gossip_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gossip_test_support.hpp"
#include "network/gossip_codec.hpp"
#include "util/debug_text.hpp"

namespace velta::network {
namespace {

namespace g = gossip;

blockchain::Block block_with(std::uint64_t index, std::uint64_t slot, std::string hash) {
  blockchain::Block b;
  b.index = index;
  b.slot = slot;
  b.hash = std::move(hash);
  return b;
}

struct SummaryCase {
  GossipMessageData data;
  std::string text;
};

TEST(GossipSummary, EveryKind) {
  const std::string fifty(50, 'x');
  const std::string forty(40, 'x');
  transaction::Transaction tx;
  tx.signature = "5igSig";
  vornic::VoteMessage vote;
  vote.block_index = 42;
  vote.block_hash = "0123456789abcdef";
  vote.validator_pubkey = "Val";
  shred::Shred shred;
  shred.block_hash = {0x0a, 0xff, 0x00, 0x01};
  shred.index = 3;
  shred.data = {1, 2, 3};
  spillway::SpillwayChunk chunk;
  chunk.slot = 9;
  chunk.chunk_index = 2;
  chunk.total_chunks = 5;
  chunk.data = Bytes(10, 0);
  SignedContactInfo contact;
  contact.pubkey_b58 = "PubKey123456";
  contact.quic_addr = "1.2.3.4:9000";
  contact.udp_addr = "1.2.3.4:9001";
  contact.wallclock_ms = 77;
  contact.relay_capable = true;
  RouteAdvertisementV3 advert;
  advert.pubkey_b58 = "RoutePk12345";
  advert.relay_via_set = {"a", "b"};
  advert.direct_quic_verified = "1.2.3.4:9000";
  advert.wallclock_ms = 88;
  g::CrossShardEnvelope cross;
  cross.message.from_shard = 1;
  cross.message.to_shard = 3;
  g::SlashingEvidence slash;
  slash.validator_id = "abcdefghijkl";
  slash.block_index = 12;
  slash.hash_a = "hashA_long_text";
  slash.hash_b = "hb";
  g::SurroundVoteEvidence surround;
  surround.validator_id = "val";
  surround.outer_source = 1;
  surround.outer_target = 10;
  surround.inner_source = 2;
  surround.inner_target = 9;
  // Ten bytes whose bytes 7 to 9 form one character: byte 8 lies inside it.
  const std::string split_char = "abcdefg\xe2\x82\xac";

  const std::vector<SummaryCase> cases = {
      {g::HeartbeatPing{}, "HeartbeatPing"},
      {g::HeartbeatPong{}, "HeartbeatPong"},
      {g::TextMessage{fifty}, "TextMessage(50 chars: " + forty + "...)"},
      {g::TextMessage{"\xc3\xa9t\xc3\xa9"}, "TextMessage(3 chars: \xc3\xa9t\xc3\xa9...)"},
      {g::SlotQuery{}, "SlotQuery"},
      {g::SlotResponse{5}, "SlotResponse(current_slot: 5)"},
      {g::Ping{}, "Ping"},
      {g::Pong{}, "Pong"},
      {g::PeerAnnounce{{"a", "b", "c"}}, "PeerAnnounce(3 peers)"},
      {g::NewPeer{"abcdefghijkl", "1.2.3.4", 9000, 9001, "abc"},
       "NewPeer(id: abcdefgh…, ip: 1.2.3.4, quic: 9000, udp: 9001, pubkey: abc…)"},
      {g::NewPeer{split_char, "ip", 1, 2, "p"},
       "NewPeer(id: " + split_char + "…, ip: ip, quic: 1, udp: 2, pubkey: p…)"},
      {g::RawJson{fifty}, "RawJson(50 bytes: " + forty + "...)"},
      {g::Tx{tx}, "Tx(sig: 5igSig)"},
      {g::Vote{vote}, "Vote(slot: 42, hash: 01234567…, validator: Val…)"},
      {g::RequestBlockRange{1, 9}, "RequestBlockRange(from: 1, to: 9)"},
      {g::Ack{}, "Ack"},
      {g::Reserved14{}, "_Reserved14"},
      {g::Reserved15{}, "_Reserved15"},
      {g::SlotRequest{}, "SlotRequest"},
      {g::SlotBroadcast{10, 8, "0123456789", 1234}, "SlotBroadcast(current: 10, finalized: 8, hash: 01234567..., ts: 1234)"},
      {g::SlotBroadcast{1, 0, split_char, (std::uint64_t{1} << 63) + 5},
       "SlotBroadcast(current: 1, finalized: 0, hash: " + split_char + "..., ts: -9223372036854775803)"},
      {g::ResyncRequest{7}, "ResyncRequest(from_slot: 7)"},
      {g::ResyncResponse{{blockchain::Block{}, blockchain::Block{}}}, "ResyncResponse(2 blocks)"},
      {g::ValidatorAnnouncement{"validator-id", 100, "active"},
       "ValidatorAnnouncement(id: validato…, stake: 100, status: active)"},
      {g::ValidatorSetSync{"[1,2]", ~std::uint64_t{0}}, "ValidatorSetSync(5 bytes, timestamp: -1)"},
      {g::AnnounceShred{{0x0a, 0xff, 0x00, 0x01}, 4}, "AnnounceShred(block: 0aff0001..., idx: 4)"},
      {g::RequestShred{{0x0a, 0xff, 0x00, 0x01}, 5}, "RequestShred(block: 0aff0001..., idx: 5)"},
      {g::ShredData{shred}, "ShredData(block: 0aff0001..., idx: 3, size: 3b)"},
      {g::ProposedBlock{block_with(6, 60, "blockhash123")}, "ProposedBlock(idx: 6, hash: blockhas…)"},
      {g::ProposalHeader{3, 4, "hash45678901", "parent", "proposer-key", 5},
       "ProposalHeader(slot: 3, idx: 4, hash: hash4567…, proposer: proposer…)"},
      {g::GenesisRequest{}, "GenesisRequest"},
      {g::GenesisResponse{block_with(0, 0, "g"), "0123456789abcdef0123", {}},
       "GenesisResponse(slot: 0, hash: 0123456789abcdef…)"},
      {g::ValidatorSetSnapshot{"[]", 500, 2}, "ValidatorSetSnapshot(validators: 2b, stake: 500, epoch: 2)"},
      {g::ValidatorSetDelta{g::ValidatorSetDeltaOp::Update, "{}", 4}, "ValidatorSetDelta(op: Update, size: 2b, epoch: 4)"},
      {g::ValidatorRecord{"pk1234567890", 9, true, 1, 2, "sig"}, "ValidatorRecord(pk: pk123456…, stake: 9, online: true, epoch: 2)"},
      {g::BlockRequest{"missing-hash", false}, "BlockRequest(hash: missing-…, full: false)"},
      {slash, "SlashingEvidence(validator: abcdefgh…, idx: 12, hashes: hashA_lo…/hb…)"},
      {g::BlockResponse{block_with(1, 11, "h"), "requested-hash"}, "BlockResponse(slot: 11, req: requeste…, hash: h…)"},
      {g::BlockResponseChain{{}, "req"}, "BlockResponseChain(len: 0, req: req…, tail: -…)"},
      {g::BlockResponseChain{{block_with(1, 1, "first"), block_with(2, 2, "tailhash9")}, "r"},
       "BlockResponseChain(len: 2, req: r…, tail: tailhash…)"},
      {chunk, "SpillwayChunk(slot: 9, chunk: 2/5, size: 10b)"},
      {g::ResyncFinalizedRequest{100, 50}, "ResyncFinalizedRequest(from: 100, max: 50)"},
      {g::ResyncFinalizedResponse{{FinalizedBlockBundle{}}}, "ResyncFinalizedResponse(1 bundles)"},
      {g::SpillwayRepair{8, 3}, "SpillwayRepair(slot: 8, chunk: 3)"},
      {g::ContactInfo{contact}, "ContactInfo(pk: PubKey12…, quic: 1.2.3.4:9000, udp: 1.2.3.4:9001, wc: 77, relay: true)"},
      {g::RelayConnect{"5.6.7.8:9000", "node-identifier"}, "RelayConnect(from: node-ide…, target: 5.6.7.8:9000)"},
      {g::RelayConnectAck{77, "t:1", true}, "RelayConnectAck(token: 77, target: t:1, ok: true)"},
      {g::HolePunchRequest{"initiator-long", "target-long", "1.1.1.1:1"},
       "HolePunchRequest(initiator-long…→target-long… from 1.1.1.1:1)"},
      {g::HolePunchCoordinate{5, "peer-identifier", "2.2.2.2:2", 99},
       "HolePunchCoordinate(token:5, peer:peer-identifier…, addr:2.2.2.2:2, at:99)"},
      {g::Forward{"destination", "via", {1, 2, 3, 4}}, "Forward(dest:destinat…, via:via…, inner:4b)"},
      {g::RouteAdvertV3{advert}, "RouteAdvertV3(pk:RoutePk1…, relays:2, lan:false, direct:true, wc:88)"},
      {surround, "SurroundVoteEvidence(val:val…, outer:[1,10], inner:[2,9])"},
      {g::ShardCheckpointRoot{5, 2, "s", "t", "b", 1}, "ShardCheckpointRoot(slot: 5, shard: 2)"},
      {g::ShardCheckpointVote{6, "root", "voter", 70}, "ShardCheckpointVote(slot: 6, stake: 70)"},
      {cross, "CrossShardEnvelope(1→3)"},
  };
  std::vector<bool> seen(kGossipKindCount, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(summary(c.data), c.text);
    seen[c.data.index()] = true;
  }
  for (std::size_t k = 0; k < kGossipKindCount; ++k) EXPECT_TRUE(seen[k]) << "no summary case for kind " << k;
}

TEST(GossipDebugText, KindsAndNesting) {
  EXPECT_EQ(debug_text(GossipMessageData{g::Reserved14{}}), "_Reserved14");
  EXPECT_EQ(debug_text(GossipMessageData{g::Reserved15{}}), "_Reserved15");
  EXPECT_EQ(debug_text(GossipMessageData{g::SlotResponse{5}}), "SlotResponse { current_slot: 5 }");
  EXPECT_EQ(debug_text(GossipMessageData{g::RawJson{"{\"a\":1}"}}), "RawJson(\"{\\\"a\\\":1}\")");
  EXPECT_EQ(debug_text(GossipMessageData{g::AnnounceShred{Hash32{1, 2}, 7}}),
            "AnnounceShred([1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
            "0, 0], 7)");
  EXPECT_EQ(debug_text(GossipMessageData{g::Forward{"d", "v", {1, 2}}}),
            "Forward { dest_pubkey: \"d\", via_peer: \"v\", inner: [1, 2] }");
  EXPECT_EQ(debug_text(GossipMessageData{g::SlotBroadcast{1, 2, "h", ~std::uint64_t{0}}}),
            "SlotBroadcast { current_slot: 1, finalized_slot: 2, finalized_hash: \"h\", timestamp: -1 }");
  EXPECT_EQ(debug_text(GossipMessageData{g::ValidatorSetSync{"[]", (std::uint64_t{1} << 63)}}),
            "ValidatorSetSync { validator_set: \"[]\", timestamp: -9223372036854775808 }");
  EXPECT_EQ(debug_text(GossipMessageData{g::ValidatorSetDelta{g::ValidatorSetDeltaOp::Remove, "", 1}}),
            "ValidatorSetDelta { op: Remove, validator_json: \"\", epoch: 1 }");

  g::CrossShardEnvelope cross;
  cross.message.msg_id = 1;
  cross.message.payload = sharding::cross_shard::TransferPayload{"a", "b", 5};
  cross.message.status = sharding::cross_shard::Failed{"no"};
  EXPECT_EQ(debug_text(GossipMessageData{cross}),
            "CrossShardEnvelope { message: CrossShardMessage { msg_id: 1, sequence: 0, from_shard: 0, to_shard: 0, "
            "payload: Transfer { from: \"a\", to: \"b\", amount: 5 }, source_tx_hash: \"\", created_at_slot: 0, "
            "expires_at_slot: 0, source_state_root: \"\", source_proof: None, message_hash: \"\", status: "
            "Failed(\"no\") } }");

  RouteAdvertisementV3 advert;
  advert.lan_quic = "l";
  EXPECT_EQ(debug_text(GossipMessageData{g::RouteAdvertV3{advert}}),
            "RouteAdvertV3 { record: RouteAdvertisementV3 { schema_version: 3, pubkey_b58: \"\", wallclock_ms: 0, "
            "direct_quic_verified: None, lan_quic: Some(\"l\"), relay_via_set: [], outbound_session_reachable: false, "
            "signature_b58: \"\" } }");

  // A forwarded message carries an encoded envelope; the envelope's own text shows its payload.
  GossipEnvelope inner;
  inner.data = g::Ping{};
  inner.ttl = 2;
  EXPECT_EQ(debug_text(inner),
            "GossipEnvelope { cluster_id: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
            "0, 0, 0, 0, 0, 0, 0], data: Ping, trace_id: None, signature: None, sender_pubkey: None, ttl: 2, "
            "known_peers: {} }");
}

TEST(GossipDebugText, MessageForms) {
  GossipMessage m;
  m.sender = "a\"b";
  m.data = g::TextMessage{"hi\n"};
  m.ttl = 1;
  m.known_peers = {"p:1", "q:2"};
  EXPECT_EQ(debug_text(m),
            "GossipMessage { protocol_version: 1, sender: \"a\\\"b\", data: TextMessage { message: \"hi\\n\" }, ttl: "
            "1, known_peers: {\"p:1\", \"q:2\"} }");
  EXPECT_EQ(debug_text(m, true),
            "GossipMessage {\n"
            "    protocol_version: 1,\n"
            "    sender: \"a\\\"b\",\n"
            "    data: TextMessage {\n"
            "        message: \"hi\\n\",\n"
            "    },\n"
            "    ttl: 1,\n"
            "    known_peers: {\n"
            "        \"p:1\",\n"
            "        \"q:2\",\n"
            "    },\n"
            "}");
  m.data = spillway::SpillwayChunk{};
  m.known_peers.clear();
  const std::string chunk = debug_text(m, true);
  EXPECT_NE(chunk.find("    data: SpillwayChunk(\n        SpillwayChunk {\n            slot: 0,\n"), std::string::npos);
  EXPECT_NE(chunk.find("    known_peers: {},\n"), std::string::npos);
}

TEST(GossipDebugText, EveryKindPrintsItsName) {
  for (std::size_t kind = 0; kind < kGossipKindCount; ++kind) {
    const auto data = test_support::filled_gossip_payload(kind);
    const std::string text = debug_text(data);
    EXPECT_EQ(text.rfind(std::string(message_kind_name(kind)), 0), 0u) << text;
  }
}

TEST(GossipExpectingTexts, LengthTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GossipMessage", "struct GossipMessage with 5 elements"},
      {"GossipEnvelope", "struct GossipEnvelope with 7 elements"},
      {"SignedContactInfo", "struct SignedContactInfo with 10 elements"},
      {"RouteAdvertisementV3", "struct RouteAdvertisementV3 with 8 elements"},
      {"SpillwayChunk", "struct SpillwayChunk with 10 elements"},
      {"Shred", "struct Shred with 7 elements"},
      {"CrossShardMessage", "struct CrossShardMessage with 12 elements"},
      {"GossipPayload::PeerAnnounce", "struct variant GossipPayload::PeerAnnounce with 1 element"},
      {"GossipPayload::ResyncResponse", "struct variant GossipPayload::ResyncResponse with 1 element"},
      {"GossipPayload::BlockResponseChain", "struct variant GossipPayload::BlockResponseChain with 2 elements"},
      {"GossipPayload::SlashingEvidence", "struct variant GossipPayload::SlashingEvidence with 8 elements"},
      {"GossipPayload::SurroundVoteEvidence", "struct variant GossipPayload::SurroundVoteEvidence with 11 elements"},
  };
  for (const auto& [record, length] : cases) {
    auto texts = gossip_expecting_texts(record);
    ASSERT_TRUE(texts) << record;
    EXPECT_EQ(texts->length_text, length);
    EXPECT_EQ(length.rfind(texts->type_text, 0), 0u);
  }
  EXPECT_EQ(gossip_expecting_texts("GossipMessage")->type_text, "struct GossipMessage");
  EXPECT_FALSE(gossip_expecting_texts("Nothing"));
}

TEST(DebugWriter, EmptyAndNestedForms) {
  util::DebugWriter w;
  w.open_record("Unit");
  w.close();
  EXPECT_EQ(w.take(), "Unit");
  util::DebugWriter p(true);
  p.open_tuple("Some");
  p.item();
  p.open_list();
  p.close();
  p.close();
  EXPECT_EQ(p.take(), "Some(\n    [],\n)");
}

}  // namespace
}  // namespace velta::network
