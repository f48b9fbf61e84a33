#pragma once
// The gossip message and its 51 payload kinds, as plain records with their compact field
// lists. The variant index of `GossipMessageData` is the kind index of the wire form. The
// field lists are only declared here; the encoders and decoders are compiled once, in
// gossip_codec.cpp, behind the entry points of network/gossip_codec.hpp.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "blockchain/block.hpp"
#include "blockchain/block_compact.hpp"
#include "codec/compact.hpp"
#include "consensus/evidence_messages.hpp"
#include "sharding/cross_shard.hpp"
#include "shred/shred.hpp"
#include "spillway/spillway_chunk.hpp"
#include "transaction/transaction.hpp"
#include "util/bytes.hpp"
#include "vornic/vote_compact.hpp"
#include "vornic/vote_utils.hpp"

namespace velta::crypto {
struct Ed25519KeyPair;
}

namespace velta::network {

// Signed contact record (kind 40). new_signed and resign are defined with the contact loop
// (network/contact_record.cpp).
struct SignedContactInfo {
  std::string pubkey_b58;
  std::string quic_addr;
  std::string udp_addr;
  std::string http_addr;
  std::uint16_t shred_version = 0;
  std::uint64_t wallclock_ms = 0;
  std::string signature_b58;
  bool relay_capable = false;
  std::uint8_t reachability_mode = 0;
  std::optional<std::string> relay_via;
  bool operator==(const SignedContactInfo&) const = default;

  // The key's base58 public key, the three addresses, `shred_version`, the wall clock (or
  // `wallclock_ms` when given), the relay flag and reachability mode, no relay_via; signed.
  static SignedContactInfo new_signed(const crypto::Ed25519KeyPair& key_pair, std::string quic_addr,
                                      std::string udp_addr, std::string http_addr, std::uint16_t shred_version,
                                      bool relay_capable = false, std::uint8_t reachability_mode = 0,
                                      std::optional<std::uint64_t> wallclock_ms = std::nullopt);
  // A new signature over the current fields (wallclock_ms kept).
  void resign(const crypto::Ed25519KeyPair& key_pair);
};

// Version-3 route advertisement (kind 46).
struct RouteAdvertisementV3 {
  std::uint8_t schema_version = 3;
  std::string pubkey_b58;
  std::uint64_t wallclock_ms = 0;
  std::optional<std::string> direct_quic_verified;
  std::optional<std::string> lan_quic;
  std::vector<std::string> relay_via_set;
  bool outbound_session_reachable = false;
  std::string signature_b58;
  bool operator==(const RouteAdvertisementV3&) const = default;
};

// One finalized block with the votes that finalized it (elements of kind 38).
struct FinalizedBlockBundle {
  blockchain::Block block;
  std::vector<vornic::SignedVote> votes;
  bool operator==(const FinalizedBlockBundle&) const = default;
};

template <class V, codec::RecordOf<SignedContactInfo> T>
void compact_fields(V& v, T& x) {
  v(x.pubkey_b58, x.quic_addr, x.udp_addr, x.http_addr, x.shred_version, x.wallclock_ms, x.signature_b58,
    x.relay_capable, x.reachability_mode, x.relay_via);
}
template <class V, codec::RecordOf<RouteAdvertisementV3> T>
void compact_fields(V& v, T& x) {
  v(x.schema_version, x.pubkey_b58, x.wallclock_ms, x.direct_quic_verified, x.lan_quic, x.relay_via_set,
    x.outbound_session_reachable, x.signature_b58);
}
template <class V, codec::RecordOf<FinalizedBlockBundle> T>
void compact_fields(V& v, T& x) {
  v(x.block, x.votes);
}

namespace gossip {

struct HeartbeatPing { bool operator==(const HeartbeatPing&) const = default; };
struct HeartbeatPong { bool operator==(const HeartbeatPong&) const = default; };
struct TextMessage {
  std::string message;
  bool operator==(const TextMessage&) const = default;
};
struct SlotQuery { bool operator==(const SlotQuery&) const = default; };
struct SlotResponse {
  std::uint64_t current_slot = 0;
  bool operator==(const SlotResponse&) const = default;
};
struct Ping { bool operator==(const Ping&) const = default; };
struct Pong { bool operator==(const Pong&) const = default; };
struct PeerAnnounce {
  std::vector<std::string> peers;
  bool operator==(const PeerAnnounce&) const = default;
};
struct NewPeer {
  std::string node_id;
  std::string ip;
  std::uint16_t quic_port = 0;
  std::uint16_t udp_port = 0;
  std::string pubkey;
  bool operator==(const NewPeer&) const = default;
};
struct RawJson {
  std::string json;
  bool operator==(const RawJson&) const = default;
};
struct Tx {
  transaction::Transaction tx;
  bool operator==(const Tx&) const = default;
};
struct Vote {
  vornic::VoteMessage vote;
  bool operator==(const Vote&) const = default;
};
struct RequestBlockRange {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  bool operator==(const RequestBlockRange&) const = default;
};
struct Ack { bool operator==(const Ack&) const = default; };
struct Reserved14 { bool operator==(const Reserved14&) const = default; };
struct Reserved15 { bool operator==(const Reserved15&) const = default; };
struct SlotRequest { bool operator==(const SlotRequest&) const = default; };
struct SlotBroadcast {
  std::uint64_t current_slot = 0;
  std::uint64_t finalized_slot = 0;
  std::string finalized_hash;
  std::uint64_t timestamp = 0;
  bool operator==(const SlotBroadcast&) const = default;
};
struct ResyncRequest {
  std::uint64_t from_slot = 0;
  bool operator==(const ResyncRequest&) const = default;
};
struct ResyncResponse {
  std::vector<blockchain::Block> blocks;
  bool operator==(const ResyncResponse&) const = default;
};
struct ValidatorAnnouncement {
  std::string validator_id;
  std::uint64_t stake = 0;
  std::string status;
  bool operator==(const ValidatorAnnouncement&) const = default;
};
struct ValidatorSetSync {
  std::string validator_set;
  std::uint64_t timestamp = 0;
  bool operator==(const ValidatorSetSync&) const = default;
};
struct AnnounceShred {
  Hash32 block_hash{};
  std::uint32_t shred_index = 0;
  bool operator==(const AnnounceShred&) const = default;
};
struct RequestShred {
  Hash32 block_hash{};
  std::uint32_t shred_index = 0;
  bool operator==(const RequestShred&) const = default;
};
struct ShredData {
  shred::Shred shred;
  bool operator==(const ShredData&) const = default;
};
struct ProposedBlock {
  blockchain::Block block;
  bool operator==(const ProposedBlock&) const = default;
};
struct ProposalHeader {
  std::uint64_t slot = 0;
  std::uint64_t block_index = 0;
  std::string block_hash;
  std::string parent_hash;
  std::string proposer;
  std::uint64_t timestamp = 0;
  bool operator==(const ProposalHeader&) const = default;
};
struct GenesisRequest { bool operator==(const GenesisRequest&) const = default; };
struct GenesisResponse {
  blockchain::Block genesis_block;
  std::string genesis_hash;
  Bytes cluster_id;
  bool operator==(const GenesisResponse&) const = default;
};
struct ValidatorSetSnapshot {
  std::string validators_json;
  std::uint64_t total_stake = 0;
  std::uint64_t epoch = 0;
  bool operator==(const ValidatorSetSnapshot&) const = default;
};
enum class ValidatorSetDeltaOp : std::uint32_t { Add = 0, Remove = 1, Update = 2 };
struct ValidatorSetDelta {
  ValidatorSetDeltaOp op = ValidatorSetDeltaOp::Add;
  std::string validator_json;
  std::uint64_t epoch = 0;
  bool operator==(const ValidatorSetDelta&) const = default;
};
struct ValidatorRecord {
  std::string pubkey_b58;
  std::uint64_t stake = 0;
  bool is_online = false;
  std::uint64_t wallclock_ms = 0;
  std::uint64_t epoch = 0;
  std::string signature_b58;
  bool operator==(const ValidatorRecord&) const = default;
};
struct BlockRequest {
  std::string missing_hash;
  bool want_full_body = false;
  bool operator==(const BlockRequest&) const = default;
};
using SlashingEvidence = consensus::SlashingEvidence;
struct BlockResponse {
  blockchain::Block block;
  std::string requested_hash;
  bool operator==(const BlockResponse&) const = default;
};
struct BlockResponseChain {
  std::vector<blockchain::Block> blocks;
  std::string requested_hash;
  bool operator==(const BlockResponseChain&) const = default;
};
using SpillwayChunk = spillway::SpillwayChunk;
struct ResyncFinalizedRequest {
  std::uint64_t from_slot = 0;
  std::uint32_t max_blocks = 0;
  bool operator==(const ResyncFinalizedRequest&) const = default;
};
struct ResyncFinalizedResponse {
  std::vector<FinalizedBlockBundle> bundles;
  bool operator==(const ResyncFinalizedResponse&) const = default;
};
struct SpillwayRepair {
  std::uint64_t slot = 0;
  std::uint16_t chunk_index = 0;
  bool operator==(const SpillwayRepair&) const = default;
};
struct ContactInfo {
  SignedContactInfo record;
  bool operator==(const ContactInfo&) const = default;
};
struct RelayConnect {
  std::string target_addr;
  std::string from_node_id;
  bool operator==(const RelayConnect&) const = default;
};
struct RelayConnectAck {
  std::uint64_t relay_token = 0;
  std::string target_addr;
  bool granted = false;
  bool operator==(const RelayConnectAck&) const = default;
};
struct HolePunchRequest {
  std::string initiator_id;
  std::string target_id;
  std::string initiator_udp_addr;
  bool operator==(const HolePunchRequest&) const = default;
};
struct HolePunchCoordinate {
  std::uint64_t token = 0;
  std::string your_peer_id;
  std::string punch_at_addr;
  std::uint64_t at_ms = 0;
  bool operator==(const HolePunchCoordinate&) const = default;
};
struct Forward {
  std::string dest_pubkey;
  std::string via_peer;
  Bytes inner;
  bool operator==(const Forward&) const = default;
};
struct RouteAdvertV3 {
  RouteAdvertisementV3 record;
  bool operator==(const RouteAdvertV3&) const = default;
};
using SurroundVoteEvidence = consensus::SurroundVoteEvidence;
struct ShardCheckpointRoot {
  std::uint64_t slot = 0;
  std::uint16_t shard_id = 0;
  std::string state_root;
  std::string tx_root;
  std::string block_hash;
  std::uint64_t block_count = 0;
  bool operator==(const ShardCheckpointRoot&) const = default;
};
struct ShardCheckpointVote {
  std::uint64_t slot = 0;
  std::string global_root;
  std::string voter;
  std::uint64_t stake = 0;
  bool operator==(const ShardCheckpointVote&) const = default;
};
struct CrossShardEnvelope {
  sharding::CrossShardMessage message;
  bool operator==(const CrossShardEnvelope&) const = default;
};

// Field lists of the kinds, in wire order. Unit kinds have none; kinds 33, 36 and 47 are
// records of other folders that carry their own.
constexpr std::uint32_t compact_variant_count(ValidatorSetDeltaOp) { return 3; }

#define VELTA_GOSSIP_FIELDS(Kind, ...)                 \
  template <class V, codec::RecordOf<Kind> T>          \
  void compact_fields([[maybe_unused]] V& v, [[maybe_unused]] T& x) { \
    v(__VA_ARGS__);                                    \
  }
VELTA_GOSSIP_FIELDS(HeartbeatPing)
VELTA_GOSSIP_FIELDS(HeartbeatPong)
VELTA_GOSSIP_FIELDS(TextMessage, x.message)
VELTA_GOSSIP_FIELDS(SlotQuery)
VELTA_GOSSIP_FIELDS(SlotResponse, x.current_slot)
VELTA_GOSSIP_FIELDS(Ping)
VELTA_GOSSIP_FIELDS(Pong)
VELTA_GOSSIP_FIELDS(PeerAnnounce, x.peers)
VELTA_GOSSIP_FIELDS(NewPeer, x.node_id, x.ip, x.quic_port, x.udp_port, x.pubkey)
VELTA_GOSSIP_FIELDS(RawJson, x.json)
VELTA_GOSSIP_FIELDS(Tx, x.tx)
VELTA_GOSSIP_FIELDS(Vote, x.vote)
VELTA_GOSSIP_FIELDS(RequestBlockRange, x.from, x.to)
VELTA_GOSSIP_FIELDS(Ack)
VELTA_GOSSIP_FIELDS(Reserved14)
VELTA_GOSSIP_FIELDS(Reserved15)
VELTA_GOSSIP_FIELDS(SlotRequest)
VELTA_GOSSIP_FIELDS(SlotBroadcast, x.current_slot, x.finalized_slot, x.finalized_hash, x.timestamp)
VELTA_GOSSIP_FIELDS(ResyncRequest, x.from_slot)
VELTA_GOSSIP_FIELDS(ResyncResponse, x.blocks)
VELTA_GOSSIP_FIELDS(ValidatorAnnouncement, x.validator_id, x.stake, x.status)
VELTA_GOSSIP_FIELDS(ValidatorSetSync, x.validator_set, x.timestamp)
VELTA_GOSSIP_FIELDS(AnnounceShred, x.block_hash, x.shred_index)
VELTA_GOSSIP_FIELDS(RequestShred, x.block_hash, x.shred_index)
VELTA_GOSSIP_FIELDS(ShredData, x.shred)
VELTA_GOSSIP_FIELDS(ProposedBlock, x.block)
VELTA_GOSSIP_FIELDS(ProposalHeader, x.slot, x.block_index, x.block_hash, x.parent_hash, x.proposer, x.timestamp)
VELTA_GOSSIP_FIELDS(GenesisRequest)
VELTA_GOSSIP_FIELDS(GenesisResponse, x.genesis_block, x.genesis_hash, x.cluster_id)
VELTA_GOSSIP_FIELDS(ValidatorSetSnapshot, x.validators_json, x.total_stake, x.epoch)
VELTA_GOSSIP_FIELDS(ValidatorSetDelta, x.op, x.validator_json, x.epoch)
VELTA_GOSSIP_FIELDS(ValidatorRecord, x.pubkey_b58, x.stake, x.is_online, x.wallclock_ms, x.epoch, x.signature_b58)
VELTA_GOSSIP_FIELDS(BlockRequest, x.missing_hash, x.want_full_body)
VELTA_GOSSIP_FIELDS(BlockResponse, x.block, x.requested_hash)
VELTA_GOSSIP_FIELDS(BlockResponseChain, x.blocks, x.requested_hash)
VELTA_GOSSIP_FIELDS(ResyncFinalizedRequest, x.from_slot, x.max_blocks)
VELTA_GOSSIP_FIELDS(ResyncFinalizedResponse, x.bundles)
VELTA_GOSSIP_FIELDS(SpillwayRepair, x.slot, x.chunk_index)
VELTA_GOSSIP_FIELDS(ContactInfo, x.record)
VELTA_GOSSIP_FIELDS(RelayConnect, x.target_addr, x.from_node_id)
VELTA_GOSSIP_FIELDS(RelayConnectAck, x.relay_token, x.target_addr, x.granted)
VELTA_GOSSIP_FIELDS(HolePunchRequest, x.initiator_id, x.target_id, x.initiator_udp_addr)
VELTA_GOSSIP_FIELDS(HolePunchCoordinate, x.token, x.your_peer_id, x.punch_at_addr, x.at_ms)
VELTA_GOSSIP_FIELDS(Forward, x.dest_pubkey, x.via_peer, x.inner)
VELTA_GOSSIP_FIELDS(RouteAdvertV3, x.record)
VELTA_GOSSIP_FIELDS(ShardCheckpointRoot, x.slot, x.shard_id, x.state_root, x.tx_root, x.block_hash, x.block_count)
VELTA_GOSSIP_FIELDS(ShardCheckpointVote, x.slot, x.global_root, x.voter, x.stake)
VELTA_GOSSIP_FIELDS(CrossShardEnvelope, x.message)
#undef VELTA_GOSSIP_FIELDS

}  // namespace gossip

// Kind index = variant index.
using GossipMessageData = std::variant<
    gossip::HeartbeatPing, gossip::HeartbeatPong, gossip::TextMessage, gossip::SlotQuery,       // 0-3
    gossip::SlotResponse, gossip::Ping, gossip::Pong, gossip::PeerAnnounce,                     // 4-7
    gossip::NewPeer, gossip::RawJson, gossip::Tx, gossip::Vote,                                 // 8-11
    gossip::RequestBlockRange, gossip::Ack, gossip::Reserved14, gossip::Reserved15,             // 12-15
    gossip::SlotRequest, gossip::SlotBroadcast, gossip::ResyncRequest, gossip::ResyncResponse,  // 16-19
    gossip::ValidatorAnnouncement, gossip::ValidatorSetSync, gossip::AnnounceShred,             // 20-22
    gossip::RequestShred, gossip::ShredData, gossip::ProposedBlock, gossip::ProposalHeader,     // 23-26
    gossip::GenesisRequest, gossip::GenesisResponse, gossip::ValidatorSetSnapshot,              // 27-29
    gossip::ValidatorSetDelta, gossip::ValidatorRecord, gossip::BlockRequest,                   // 30-32
    gossip::SlashingEvidence, gossip::BlockResponse, gossip::BlockResponseChain,                // 33-35
    gossip::SpillwayChunk, gossip::ResyncFinalizedRequest, gossip::ResyncFinalizedResponse,     // 36-38
    gossip::SpillwayRepair, gossip::ContactInfo, gossip::RelayConnect, gossip::RelayConnectAck, // 39-42
    gossip::HolePunchRequest, gossip::HolePunchCoordinate, gossip::Forward,                     // 43-45
    gossip::RouteAdvertV3, gossip::SurroundVoteEvidence, gossip::ShardCheckpointRoot,           // 46-48
    gossip::ShardCheckpointVote, gossip::CrossShardEnvelope>;                                   // 49-50

inline constexpr std::size_t kGossipKindCount = 51;
static_assert(std::variant_size_v<GossipMessageData> == kGossipKindCount);
static_assert(std::is_same_v<std::variant_alternative_t<10, GossipMessageData>, gossip::Tx>);
static_assert(std::is_same_v<std::variant_alternative_t<17, GossipMessageData>, gossip::SlotBroadcast>);
static_assert(std::is_same_v<std::variant_alternative_t<33, GossipMessageData>, gossip::SlashingEvidence>);
static_assert(std::is_same_v<std::variant_alternative_t<47, GossipMessageData>, gossip::SurroundVoteEvidence>);
static_assert(std::is_same_v<std::variant_alternative_t<50, GossipMessageData>, gossip::CrossShardEnvelope>);

struct GossipMessage {
  std::uint8_t protocol_version = 1;
  std::string sender;
  GossipMessageData data;
  std::uint8_t ttl = 5;
  std::set<std::string> known_peers;
  bool operator==(const GossipMessage&) const = default;
};

// Wire order: protocol_version, sender, data, ttl, known_peers (sorted: std::set).
template <class V, codec::RecordOf<GossipMessage> T>
void compact_fields(V& v, T& x) {
  v(x.protocol_version, x.sender, x.data, x.ttl, x.known_peers);
}

inline constexpr std::uint8_t kGossipProtocolVersion = 1;
inline constexpr std::uint8_t kGossipDefaultTtl = 5;

// Protocol version 1 and time-to-live 5, whatever the caller holds; never fails.
inline GossipMessage new_gossip_message(std::string sender, GossipMessageData data,
                                        std::set<std::string> known_peers = {}) {
  return GossipMessage{kGossipProtocolVersion, std::move(sender), std::move(data), kGossipDefaultTtl,
                       std::move(known_peers)};
}

}  // namespace velta::network
