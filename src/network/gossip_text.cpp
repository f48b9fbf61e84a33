#include "network/gossip_text.hpp"

#include <array>
#include <cassert>
#include <cstdint>
#include <set>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/core.h>

#include "codec/ed25519_fields.hpp"
#include "network/gossip_codec.hpp"
#include "util/debug_text.hpp"
#include "util/u128.hpp"

namespace velta::network {
namespace {

using util::DebugWriter;

// ---------------------------------------------------------------------------------------
// Debug text. The values of a record come from its compact field list; its name and field
// names from the shape below, so the two lists cannot drift apart in order.

template <class T>
struct GtShape;

#define VELTA_GT_SHAPE(Type, Name, Tuple, ...)                                         \
  template <>                                                                         \
  struct GtShape<Type> {                                                              \
    static constexpr std::string_view name = Name;                                    \
    static constexpr bool tuple = Tuple;                                              \
    static constexpr std::string_view names[] = {"" __VA_OPT__(, ) __VA_ARGS__};      \
    static constexpr std::size_t count = std::size(names) - 1;                        \
  };
#define VELTA_GT_RECORD(Type, Name, ...) VELTA_GT_SHAPE(Type, Name, false __VA_OPT__(, ) __VA_ARGS__)
#define VELTA_GT_TUPLE(Type, Name) VELTA_GT_SHAPE(Type, Name, true)

namespace g = gossip;
namespace cs = sharding::cross_shard;

VELTA_GT_RECORD(blockchain::Block, "Block", "index", "previous_hash", "timestamp", "transactions", "tx_root", "hash",
                "difficulty", "poh", "signature", "slot", "parent_hash", "state_root", "leader_pubkey", "validator",
                "tick_count", "temporal_anchor", "execution_group_offsets", "is_snapshot_stub", "vrf_proof")
VELTA_GT_RECORD(blockchain::TemporalAnchor, "TemporalAnchor", "slot", "previous_hash", "vdf_output", "vdf_iterations",
                "timestamp_ms", "attestations", "hash")
VELTA_GT_RECORD(blockchain::AnchorAttestation, "AnchorAttestation", "validator", "local_timestamp_ms", "signature")
VELTA_GT_RECORD(transaction::Transaction, "Transaction", "recent_blockhash", "last_valid_slot", "from", "to", "amount",
                "compute_units", "fee", "signature", "public_key", "timestamp", "tx_hash", "processor", "wasm",
                "priority_fee", "idempotency_key", "transaction_type", "origin", "vote_data", "read_set", "write_set",
                "kv_access_list", "token_op")
VELTA_GT_TUPLE(transaction::KvAccess, "")
VELTA_GT_RECORD(vornic::VoteMessage, "VoteMessage", "block_hash", "parent_hash", "block_index", "validator_pubkey",
                "vote", "lockout", "signature", "bls_signature", "bls_pubkey", "bls_pubkey_sig")
VELTA_GT_RECORD(vornic::SignedVote, "SignedVote", "slot", "block_hash", "parent_hash", "validator", "lockout",
                "signature", "timestamp", "is_yes", "bls_signature", "bls_pubkey", "bls_pubkey_sig")
VELTA_GT_RECORD(shred::Shred, "Shred", "block_hash", "slot", "index", "is_data", "is_last", "data", "original_size")
VELTA_GT_RECORD(spillway::SpillwayChunk, "SpillwayChunk", "slot", "block_hash", "chunk_index", "total_chunks", "data",
                "recovery_index", "signature", "origin_timestamp_ms", "ttl", "original_data_len")
VELTA_GT_RECORD(SignedContactInfo, "SignedContactInfo", "pubkey_b58", "quic_addr", "udp_addr", "http_addr",
                "shred_version", "wallclock_ms", "signature_b58", "relay_capable", "reachability_mode", "relay_via")
VELTA_GT_RECORD(RouteAdvertisementV3, "RouteAdvertisementV3", "schema_version", "pubkey_b58", "wallclock_ms",
                "direct_quic_verified", "lan_quic", "relay_via_set", "outbound_session_reachable", "signature_b58")
VELTA_GT_RECORD(FinalizedBlockBundle, "FinalizedBlockBundle", "block", "votes")
VELTA_GT_RECORD(sharding::CrossShardMessage, "CrossShardMessage", "msg_id", "sequence", "from_shard", "to_shard",
                "payload", "source_tx_hash", "created_at_slot", "expires_at_slot", "source_state_root", "source_proof",
                "message_hash", "status")
VELTA_GT_RECORD(sharding::CrossShardSourceProof, "CrossShardSourceProof", "source_slot", "source_block_hash",
                "source_tx_root", "source_state_root", "finalized_at_slot")
VELTA_GT_RECORD(cs::TransferPayload, "Transfer", "from", "to", "amount")
VELTA_GT_RECORD(cs::ContractCallPayload, "ContractCall", "contract_address", "caller", "method", "args")
VELTA_GT_RECORD(cs::GovernanceBroadcastPayload, "GovernanceBroadcast", "proposal_id", "action")
VELTA_GT_RECORD(cs::Pending, "Pending")
VELTA_GT_RECORD(cs::Received, "Received")
VELTA_GT_RECORD(cs::Executed, "Executed")
VELTA_GT_TUPLE(cs::Failed, "Failed")
VELTA_GT_RECORD(GossipMessage, "GossipMessage", "protocol_version", "sender", "data", "ttl", "known_peers")
VELTA_GT_RECORD(GossipEnvelope, "GossipEnvelope", "cluster_id", "data", "trace_id", "signature", "sender_pubkey", "ttl",
                "known_peers")

// The 51 kinds.
VELTA_GT_RECORD(g::HeartbeatPing, "HeartbeatPing")
VELTA_GT_RECORD(g::HeartbeatPong, "HeartbeatPong")
VELTA_GT_RECORD(g::TextMessage, "TextMessage", "message")
VELTA_GT_RECORD(g::SlotQuery, "SlotQuery")
VELTA_GT_RECORD(g::SlotResponse, "SlotResponse", "current_slot")
VELTA_GT_RECORD(g::Ping, "Ping")
VELTA_GT_RECORD(g::Pong, "Pong")
VELTA_GT_RECORD(g::PeerAnnounce, "PeerAnnounce", "peers")
VELTA_GT_RECORD(g::NewPeer, "NewPeer", "node_id", "ip", "quic_port", "udp_port", "pubkey")
VELTA_GT_TUPLE(g::RawJson, "RawJson")
VELTA_GT_TUPLE(g::Tx, "Tx")
VELTA_GT_TUPLE(g::Vote, "Vote")
VELTA_GT_RECORD(g::RequestBlockRange, "RequestBlockRange", "from", "to")
VELTA_GT_RECORD(g::Ack, "Ack")
VELTA_GT_RECORD(g::Reserved14, "_Reserved14")
VELTA_GT_RECORD(g::Reserved15, "_Reserved15")
VELTA_GT_RECORD(g::SlotRequest, "SlotRequest")
VELTA_GT_RECORD(g::SlotBroadcast, "SlotBroadcast", "current_slot", "finalized_slot", "finalized_hash", "timestamp")
VELTA_GT_RECORD(g::ResyncRequest, "ResyncRequest", "from_slot")
VELTA_GT_RECORD(g::ResyncResponse, "ResyncResponse", "blocks")
VELTA_GT_RECORD(g::ValidatorAnnouncement, "ValidatorAnnouncement", "validator_id", "stake", "status")
VELTA_GT_RECORD(g::ValidatorSetSync, "ValidatorSetSync", "validator_set", "timestamp")
VELTA_GT_TUPLE(g::AnnounceShred, "AnnounceShred")
VELTA_GT_TUPLE(g::RequestShred, "RequestShred")
VELTA_GT_TUPLE(g::ShredData, "ShredData")
VELTA_GT_TUPLE(g::ProposedBlock, "ProposedBlock")
VELTA_GT_RECORD(g::ProposalHeader, "ProposalHeader", "slot", "block_index", "block_hash", "parent_hash", "proposer",
                "timestamp")
VELTA_GT_RECORD(g::GenesisRequest, "GenesisRequest")
VELTA_GT_RECORD(g::GenesisResponse, "GenesisResponse", "genesis_block", "genesis_hash", "cluster_id")
VELTA_GT_RECORD(g::ValidatorSetSnapshot, "ValidatorSetSnapshot", "validators_json", "total_stake", "epoch")
VELTA_GT_RECORD(g::ValidatorSetDelta, "ValidatorSetDelta", "op", "validator_json", "epoch")
VELTA_GT_RECORD(g::ValidatorRecord, "ValidatorRecord", "pubkey_b58", "stake", "is_online", "wallclock_ms", "epoch",
                "signature_b58")
VELTA_GT_RECORD(g::BlockRequest, "BlockRequest", "missing_hash", "want_full_body")
VELTA_GT_RECORD(g::SlashingEvidence, "SlashingEvidence", "validator_id", "block_index", "hash_a", "hash_b",
                "parent_hash_a", "parent_hash_b", "sig_a", "sig_b")
VELTA_GT_RECORD(g::BlockResponse, "BlockResponse", "block", "requested_hash")
VELTA_GT_RECORD(g::BlockResponseChain, "BlockResponseChain", "blocks", "requested_hash")
VELTA_GT_RECORD(g::ResyncFinalizedRequest, "ResyncFinalizedRequest", "from_slot", "max_blocks")
VELTA_GT_RECORD(g::ResyncFinalizedResponse, "ResyncFinalizedResponse", "bundles")
VELTA_GT_RECORD(g::SpillwayRepair, "SpillwayRepair", "slot", "chunk_index")
VELTA_GT_RECORD(g::ContactInfo, "ContactInfo", "record")
VELTA_GT_RECORD(g::RelayConnect, "RelayConnect", "target_addr", "from_node_id")
VELTA_GT_RECORD(g::RelayConnectAck, "RelayConnectAck", "relay_token", "target_addr", "granted")
VELTA_GT_RECORD(g::HolePunchRequest, "HolePunchRequest", "initiator_id", "target_id", "initiator_udp_addr")
VELTA_GT_RECORD(g::HolePunchCoordinate, "HolePunchCoordinate", "token", "your_peer_id", "punch_at_addr", "at_ms")
VELTA_GT_RECORD(g::Forward, "Forward", "dest_pubkey", "via_peer", "inner")
VELTA_GT_RECORD(g::RouteAdvertV3, "RouteAdvertV3", "record")
VELTA_GT_RECORD(g::SurroundVoteEvidence, "SurroundVoteEvidence", "validator_id", "outer_slot", "outer_block_hash",
                "outer_sig", "outer_source", "outer_target", "inner_slot", "inner_block_hash", "inner_sig",
                "inner_source", "inner_target")
VELTA_GT_RECORD(g::ShardCheckpointRoot, "ShardCheckpointRoot", "slot", "shard_id", "state_root", "tx_root",
                "block_hash", "block_count")
VELTA_GT_RECORD(g::ShardCheckpointVote, "ShardCheckpointVote", "slot", "global_root", "voter", "stake")
VELTA_GT_RECORD(g::CrossShardEnvelope, "CrossShardEnvelope", "message")

#undef VELTA_GT_TUPLE
#undef VELTA_GT_RECORD
#undef VELTA_GT_SHAPE

template <class T>
inline constexpr bool gt_is_optional = false;
template <class T>
inline constexpr bool gt_is_optional<std::optional<T>> = true;
template <class T>
inline constexpr bool gt_is_list = false;
template <class T>
inline constexpr bool gt_is_list<std::vector<T>> = true;
template <class T, std::size_t N>
inline constexpr bool gt_is_list<std::array<T, N>> = true;
template <class T>
inline constexpr bool gt_is_set = false;
template <class T>
inline constexpr bool gt_is_set<std::set<T>> = true;
template <class T>
inline constexpr bool gt_is_variant = false;
template <class... T>
inline constexpr bool gt_is_variant<std::variant<T...>> = true;

template <class T>
void gt_value(DebugWriter& w, const T& v);

std::string_view gt_enum_name(g::ValidatorSetDeltaOp op) {
  switch (op) {
    case g::ValidatorSetDeltaOp::Add: return "Add";
    case g::ValidatorSetDeltaOp::Remove: return "Remove";
    case g::ValidatorSetDeltaOp::Update: return "Update";
  }
  return "?";
}
std::string_view gt_enum_name(transaction::TransactionType t) { return transaction::to_string(t); }
std::string_view gt_enum_name(transaction::TxOrigin o) { return transaction::to_string(o); }

struct GtFieldVisitor {
  DebugWriter& w;
  const std::string_view* names;
  std::size_t count;
  bool tuple;
  std::size_t i = 0;

  template <class... F>
  void operator()(const F&... f) {
    (one(f), ...);
  }
  template <class F>
  void one(const F& f) {
    assert(i < count);
    if (tuple) {
      w.item();
    } else {
      w.field(i < count ? names[i] : std::string_view("?"));
    }
    ++i;
    gt_value(w, f);
  }
};

// The timestamps of these two kinds are held unsigned and shown signed, as the senders
// wrote them.
void gt_signed_field(DebugWriter& w, std::string_view name, std::uint64_t v) {
  w.field(name);
  w.text(std::to_string(static_cast<std::int64_t>(v)));
}

template <class T>
void gt_record(DebugWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, g::SlotBroadcast>) {
    w.open_record("SlotBroadcast");
    w.field("current_slot");
    gt_value(w, v.current_slot);
    w.field("finalized_slot");
    gt_value(w, v.finalized_slot);
    w.field("finalized_hash");
    gt_value(w, v.finalized_hash);
    gt_signed_field(w, "timestamp", v.timestamp);
    w.close();
    return;
  } else if constexpr (std::is_same_v<T, g::ValidatorSetSync>) {
    w.open_record("ValidatorSetSync");
    w.field("validator_set");
    gt_value(w, v.validator_set);
    gt_signed_field(w, "timestamp", v.timestamp);
    w.close();
    return;
  }
  using S = GtShape<T>;
  S::tuple ? w.open_tuple(S::name) : w.open_record(S::name);
  GtFieldVisitor visitor{w, S::names + 1, S::count, S::tuple};
  compact_fields(visitor, v);
  assert(visitor.i == S::count);
  w.close();
}

template <class T>
void gt_value(DebugWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.text(v ? "true" : "false");
  } else if constexpr (std::is_same_v<T, u128>) {
    w.text(u128_to_string(v));
  } else if constexpr (std::is_integral_v<T>) {
    w.text(std::to_string(static_cast<std::conditional_t<std::is_signed_v<T>, long long, unsigned long long>>(v)));
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.quoted(v);
  } else if constexpr (std::is_enum_v<T>) {
    w.text(gt_enum_name(v));
  } else if constexpr (gt_is_optional<T>) {
    if (!v) {
      w.text("None");
    } else {
      w.open_tuple("Some");
      w.item();
      gt_value(w, *v);
      w.close();
    }
  } else if constexpr (gt_is_list<T> || gt_is_set<T>) {
    gt_is_set<T> ? w.open_set() : w.open_list();
    for (const auto& e : v) {
      w.item();
      gt_value(w, e);
    }
    w.close();
  } else if constexpr (gt_is_variant<T>) {
    std::visit([&](const auto& alt) { gt_value(w, alt); }, v);
  } else if constexpr (codec::Adapter<T>) {
    // The member behind a byte-form adapter of the field list.
    if constexpr (requires { v.a; }) {
      gt_value(w, *v.a);
    } else if constexpr (requires { v.key; }) {
      gt_value(w, *v.key);
    } else {
      gt_value(w, *v.sig);
    }
  } else {
    gt_record(w, v);
  }
}

// The payload: kind 36 holds the chunk record itself and prints it as a one-value tuple.
void gt_payload(DebugWriter& w, const GossipMessageData& data) {
  if (const auto* chunk = std::get_if<g::SpillwayChunk>(&data)) {
    w.open_tuple("SpillwayChunk");
    w.item();
    gt_value(w, *chunk);
    w.close();
    return;
  }
  std::visit([&](const auto& kind) { gt_value(w, kind); }, data);
}

// The fields of a message or an envelope, whose payload prints as gt_payload does.
template <class R>
struct GtOuterFields {
  DebugWriter& w;
  template <class... F>
  void operator()(const F&... f) {
    std::size_t i = 0;
    (one(i++, f), ...);
  }
  template <class F>
  void one(std::size_t i, const F& f) {
    w.field(GtShape<R>::names[i + 1]);
    if constexpr (std::is_same_v<F, GossipMessageData>) {
      gt_payload(w, f);
    } else {
      gt_value(w, f);
    }
  }
};

template <class R>
std::string gt_outer(const R& record, bool pretty) {
  DebugWriter w(pretty);
  w.open_record(GtShape<R>::name);
  GtOuterFields<R> fields{w};
  compact_fields(fields, record);
  w.close();
  return w.take();
}

// ---------------------------------------------------------------------------------------
// Summary.

// The first n bytes, or the whole text when byte n lies inside a character.
std::string_view gt_prefix(std::string_view s, std::size_t n = 8) {
  if (s.size() <= n) return s;
  if ((static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) return s;
  return s.substr(0, n);
}

std::size_t gt_char_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// The first 40 characters.
std::string_view gt_chars40(std::string_view s) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == 40) return s.substr(0, i);
      ++chars;
    }
  }
  return s;
}

std::string gt_hex4(const Hash32& h) { return fmt::format("{:02x}{:02x}{:02x}{:02x}", h[0], h[1], h[2], h[3]); }

std::int64_t gt_signed(std::uint64_t v) { return static_cast<std::int64_t>(v); }

std::string gt_summary_of(const g::TextMessage& x) {
  return fmt::format("TextMessage({} chars: {}...)", gt_char_count(x.message), gt_chars40(x.message));
}
std::string gt_summary_of(const g::SlotResponse& x) { return fmt::format("SlotResponse(current_slot: {})", x.current_slot); }
std::string gt_summary_of(const g::PeerAnnounce& x) { return fmt::format("PeerAnnounce({} peers)", x.peers.size()); }
std::string gt_summary_of(const g::NewPeer& x) {
  return fmt::format("NewPeer(id: {}…, ip: {}, quic: {}, udp: {}, pubkey: {}…)", gt_prefix(x.node_id), x.ip,
                     x.quic_port, x.udp_port, gt_prefix(x.pubkey));
}
std::string gt_summary_of(const g::RawJson& x) {
  return fmt::format("RawJson({} bytes: {}...)", x.json.size(), gt_chars40(x.json));
}
std::string gt_summary_of(const g::Tx& x) { return fmt::format("Tx(sig: {})", x.tx.signature); }
std::string gt_summary_of(const g::Vote& x) {
  return fmt::format("Vote(slot: {}, hash: {}…, validator: {}…)", x.vote.block_index, gt_prefix(x.vote.block_hash),
                     gt_prefix(x.vote.validator_pubkey));
}
std::string gt_summary_of(const g::RequestBlockRange& x) {
  return fmt::format("RequestBlockRange(from: {}, to: {})", x.from, x.to);
}
std::string gt_summary_of(const g::SlotBroadcast& x) {
  return fmt::format("SlotBroadcast(current: {}, finalized: {}, hash: {}..., ts: {})", x.current_slot,
                     x.finalized_slot, gt_prefix(x.finalized_hash), gt_signed(x.timestamp));
}
std::string gt_summary_of(const g::ResyncRequest& x) { return fmt::format("ResyncRequest(from_slot: {})", x.from_slot); }
std::string gt_summary_of(const g::ResyncResponse& x) { return fmt::format("ResyncResponse({} blocks)", x.blocks.size()); }
std::string gt_summary_of(const g::ValidatorAnnouncement& x) {
  return fmt::format("ValidatorAnnouncement(id: {}…, stake: {}, status: {})", gt_prefix(x.validator_id), x.stake,
                     x.status);
}
std::string gt_summary_of(const g::ValidatorSetSync& x) {
  return fmt::format("ValidatorSetSync({} bytes, timestamp: {})", x.validator_set.size(), gt_signed(x.timestamp));
}
std::string gt_summary_of(const g::AnnounceShred& x) {
  return fmt::format("AnnounceShred(block: {}..., idx: {})", gt_hex4(x.block_hash), x.shred_index);
}
std::string gt_summary_of(const g::RequestShred& x) {
  return fmt::format("RequestShred(block: {}..., idx: {})", gt_hex4(x.block_hash), x.shred_index);
}
std::string gt_summary_of(const g::ShredData& x) {
  return fmt::format("ShredData(block: {}..., idx: {}, size: {}b)", gt_hex4(x.shred.block_hash), x.shred.index,
                     x.shred.data.size());
}
std::string gt_summary_of(const g::ProposedBlock& x) {
  return fmt::format("ProposedBlock(idx: {}, hash: {}…)", x.block.index, gt_prefix(x.block.hash));
}
std::string gt_summary_of(const g::ProposalHeader& x) {
  return fmt::format("ProposalHeader(slot: {}, idx: {}, hash: {}…, proposer: {}…)", x.slot, x.block_index,
                     gt_prefix(x.block_hash), gt_prefix(x.proposer));
}
std::string gt_summary_of(const g::GenesisResponse& x) {
  return fmt::format("GenesisResponse(slot: {}, hash: {}…)", x.genesis_block.slot, gt_prefix(x.genesis_hash, 16));
}
std::string gt_summary_of(const g::ValidatorSetSnapshot& x) {
  return fmt::format("ValidatorSetSnapshot(validators: {}b, stake: {}, epoch: {})", x.validators_json.size(),
                     x.total_stake, x.epoch);
}
std::string gt_summary_of(const g::ValidatorSetDelta& x) {
  return fmt::format("ValidatorSetDelta(op: {}, size: {}b, epoch: {})", gt_enum_name(x.op), x.validator_json.size(),
                     x.epoch);
}
std::string gt_summary_of(const g::ValidatorRecord& x) {
  return fmt::format("ValidatorRecord(pk: {}…, stake: {}, online: {}, epoch: {})", gt_prefix(x.pubkey_b58), x.stake,
                     x.is_online, x.epoch);
}
std::string gt_summary_of(const g::BlockRequest& x) {
  return fmt::format("BlockRequest(hash: {}…, full: {})", gt_prefix(x.missing_hash), x.want_full_body);
}
std::string gt_summary_of(const g::SlashingEvidence& x) {
  return fmt::format("SlashingEvidence(validator: {}…, idx: {}, hashes: {}…/{}…)", gt_prefix(x.validator_id),
                     x.block_index, gt_prefix(x.hash_a), gt_prefix(x.hash_b));
}
std::string gt_summary_of(const g::BlockResponse& x) {
  return fmt::format("BlockResponse(slot: {}, req: {}…, hash: {}…)", x.block.slot, gt_prefix(x.requested_hash),
                     gt_prefix(x.block.hash));
}
std::string gt_summary_of(const g::BlockResponseChain& x) {
  const std::string_view tail = x.blocks.empty() ? std::string_view("-") : gt_prefix(x.blocks.back().hash);
  return fmt::format("BlockResponseChain(len: {}, req: {}…, tail: {}…)", x.blocks.size(), gt_prefix(x.requested_hash),
                     tail);
}
std::string gt_summary_of(const g::SpillwayChunk& x) {
  return fmt::format("SpillwayChunk(slot: {}, chunk: {}/{}, size: {}b)", x.slot, x.chunk_index, x.total_chunks,
                     x.data.size());
}
std::string gt_summary_of(const g::ResyncFinalizedRequest& x) {
  return fmt::format("ResyncFinalizedRequest(from: {}, max: {})", x.from_slot, x.max_blocks);
}
std::string gt_summary_of(const g::ResyncFinalizedResponse& x) {
  return fmt::format("ResyncFinalizedResponse({} bundles)", x.bundles.size());
}
std::string gt_summary_of(const g::SpillwayRepair& x) {
  return fmt::format("SpillwayRepair(slot: {}, chunk: {})", x.slot, x.chunk_index);
}
std::string gt_summary_of(const g::ContactInfo& x) {
  return fmt::format("ContactInfo(pk: {}…, quic: {}, udp: {}, wc: {}, relay: {})", gt_prefix(x.record.pubkey_b58),
                     x.record.quic_addr, x.record.udp_addr, x.record.wallclock_ms, x.record.relay_capable);
}
std::string gt_summary_of(const g::RelayConnect& x) {
  return fmt::format("RelayConnect(from: {}…, target: {})", gt_prefix(x.from_node_id), x.target_addr);
}
std::string gt_summary_of(const g::RelayConnectAck& x) {
  return fmt::format("RelayConnectAck(token: {}, target: {}, ok: {})", x.relay_token, x.target_addr, x.granted);
}
std::string gt_summary_of(const g::HolePunchRequest& x) {
  return fmt::format("HolePunchRequest({}…→{}… from {})", x.initiator_id, x.target_id, x.initiator_udp_addr);
}
std::string gt_summary_of(const g::HolePunchCoordinate& x) {
  return fmt::format("HolePunchCoordinate(token:{}, peer:{}…, addr:{}, at:{})", x.token, x.your_peer_id,
                     x.punch_at_addr, x.at_ms);
}
std::string gt_summary_of(const g::Forward& x) {
  return fmt::format("Forward(dest:{}…, via:{}…, inner:{}b)", gt_prefix(x.dest_pubkey), gt_prefix(x.via_peer),
                     x.inner.size());
}
std::string gt_summary_of(const g::RouteAdvertV3& x) {
  return fmt::format("RouteAdvertV3(pk:{}…, relays:{}, lan:{}, direct:{}, wc:{})", gt_prefix(x.record.pubkey_b58),
                     x.record.relay_via_set.size(), x.record.lan_quic.has_value(),
                     x.record.direct_quic_verified.has_value(), x.record.wallclock_ms);
}
std::string gt_summary_of(const g::SurroundVoteEvidence& x) {
  return fmt::format("SurroundVoteEvidence(val:{}…, outer:[{},{}], inner:[{},{}])", gt_prefix(x.validator_id),
                     x.outer_source, x.outer_target, x.inner_source, x.inner_target);
}
std::string gt_summary_of(const g::ShardCheckpointRoot& x) {
  return fmt::format("ShardCheckpointRoot(slot: {}, shard: {})", x.slot, x.shard_id);
}
std::string gt_summary_of(const g::ShardCheckpointVote& x) {
  return fmt::format("ShardCheckpointVote(slot: {}, stake: {})", x.slot, x.stake);
}
std::string gt_summary_of(const g::CrossShardEnvelope& x) {
  return fmt::format("CrossShardEnvelope({}→{})", x.message.from_shard, x.message.to_shard);
}

// Expecting texts: the element count is the length of the record's field list.
struct GtFieldCounter {
  std::size_t n = 0;
  template <class... F>
  void operator()(const F&...) {
    n += sizeof...(F);
  }
};
template <class T>
std::size_t gt_field_count() {
  GtFieldCounter counter;
  const T value{};
  compact_fields(counter, value);
  return counter.n;
}

struct GtExpectingEntry {
  std::string_view name;
  std::size_t (*field_count)();
  bool variant;
};
constexpr GtExpectingEntry kGtExpectingEntries[] = {
    {"GossipMessage", &gt_field_count<GossipMessage>, false},
    {"GossipEnvelope", &gt_field_count<GossipEnvelope>, false},
    {"SignedContactInfo", &gt_field_count<SignedContactInfo>, false},
    {"RouteAdvertisementV3", &gt_field_count<RouteAdvertisementV3>, false},
    {"SpillwayChunk", &gt_field_count<spillway::SpillwayChunk>, false},
    {"Shred", &gt_field_count<shred::Shred>, false},
    {"CrossShardMessage", &gt_field_count<sharding::CrossShardMessage>, false},
    {"FinalizedBlockBundle", &gt_field_count<FinalizedBlockBundle>, false},
    {"UdpHello", &gt_field_count<UdpHello>, false},
    {"GossipPayload::PeerAnnounce", &gt_field_count<g::PeerAnnounce>, true},
    {"GossipPayload::ResyncResponse", &gt_field_count<g::ResyncResponse>, true},
    {"GossipPayload::BlockResponseChain", &gt_field_count<g::BlockResponseChain>, true},
    {"GossipPayload::SlashingEvidence", &gt_field_count<g::SlashingEvidence>, true},
    {"GossipPayload::SurroundVoteEvidence", &gt_field_count<g::SurroundVoteEvidence>, true},
};

}  // namespace

std::string summary(const GossipMessageData& data) {
  return std::visit(
      [&](const auto& kind) -> std::string {
        if constexpr (requires { gt_summary_of(kind); }) {
          return gt_summary_of(kind);
        } else {
          return std::string(message_kind_name(data));
        }
      },
      data);
}

std::string debug_text(const GossipMessageData& data, bool pretty) {
  DebugWriter w(pretty);
  gt_payload(w, data);
  return w.take();
}

std::string debug_text(const GossipMessage& message, bool pretty) { return gt_outer(message, pretty); }

std::string debug_text(const GossipEnvelope& envelope, bool pretty) { return gt_outer(envelope, pretty); }

std::optional<ExpectingTexts> gossip_expecting_texts(std::string_view record) {
  for (const auto& entry : kGtExpectingEntries) {
    if (entry.name != record) continue;
    const std::size_t n = entry.field_count();
    std::string type_text = std::string(entry.variant ? "struct variant " : "struct ") + std::string(record);
    std::string length_text = type_text + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
    return ExpectingTexts{std::move(type_text), std::move(length_text)};
  }
  return std::nullopt;
}

}  // namespace velta::network
