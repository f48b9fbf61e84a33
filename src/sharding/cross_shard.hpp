#pragma once
// The shard of a key, and the cross-shard messages that record transfers whose sender and
// recipient lie in different shards: their records, their digest, and the per-shard
// outboxes of a coordinator.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "codec/compact.hpp"
#include "sharding/cross_shard_status.hpp"
#include "util/bytes.hpp"

namespace velta::sharding {

// First two bytes of BLAKE3(key) as a little-endian u16, modulo `shard_count` (0 acts as 1).
std::uint16_t shard_of(ByteView key, std::uint16_t shard_count);
std::uint16_t shard_of(std::string_view key, std::uint16_t shard_count);

// (the two addresses lie in different shards, the recipient's shard).
std::pair<bool, std::uint16_t> cross_shard_pair(std::uint16_t shard_count, std::string_view from, std::string_view to);

namespace cross_shard {
struct TransferPayload {
  std::string from;
  std::string to;
  std::uint64_t amount = 0;
  bool operator==(const TransferPayload&) const = default;
};
struct ContractCallPayload {
  std::string contract_address;
  std::string method;
  std::string caller;
  Bytes args;
  bool operator==(const ContractCallPayload&) const = default;
};
struct GovernanceBroadcastPayload {
  std::uint64_t proposal_id = 0;
  Bytes action;
  bool operator==(const GovernanceBroadcastPayload&) const = default;
};
template <class V, codec::RecordOf<TransferPayload> T>
void compact_fields(V& v, T& x) {
  v(x.from, x.to, x.amount);
}
template <class V, codec::RecordOf<ContractCallPayload> T>
void compact_fields(V& v, T& x) {
  v(x.contract_address, x.caller, x.method, x.args);
}
template <class V, codec::RecordOf<GovernanceBroadcastPayload> T>
void compact_fields(V& v, T& x) {
  v(x.proposal_id, x.action);
}
}  // namespace cross_shard

// Variant indexes 0 to 2: Transfer, ContractCall, GovernanceBroadcast.
using CrossShardPayload = std::variant<cross_shard::TransferPayload, cross_shard::ContractCallPayload,
                                       cross_shard::GovernanceBroadcastPayload>;

struct CrossShardSourceProof {
  std::uint64_t source_slot = 0;
  std::string source_block_hash;
  std::string source_tx_root;
  std::string source_state_root;
  std::uint64_t finalized_at_slot = 0;
  bool operator==(const CrossShardSourceProof&) const = default;
};

inline constexpr std::uint64_t kCrossShardMessageLifetimeSlots = 64'800;

struct CrossShardMessage {
  std::uint64_t msg_id = 0;
  std::uint64_t sequence = 0;
  std::uint16_t from_shard = 0;
  std::uint16_t to_shard = 0;
  CrossShardPayload payload;
  std::string source_tx_hash;
  std::uint64_t created_at_slot = 0;
  std::uint64_t expires_at_slot = 0;
  std::string source_state_root;
  std::optional<CrossShardSourceProof> source_proof;
  std::string message_hash;
  CrossShardStatus status;
  bool operator==(const CrossShardMessage&) const = default;
};

template <class V, codec::RecordOf<CrossShardSourceProof> T>
void compact_fields(V& v, T& x) {
  v(x.source_slot, x.source_block_hash, x.source_tx_root, x.source_state_root, x.finalized_at_slot);
}
template <class V, codec::RecordOf<CrossShardMessage> T>
void compact_fields(V& v, T& x) {
  v(x.msg_id, x.sequence, x.from_shard, x.to_shard, x.payload, x.source_tx_hash, x.created_at_slot,
    x.expires_at_slot, x.source_state_root, x.source_proof, x.message_hash, x.status);
}

// The 28-byte domain tag that opens every message digest.
inline constexpr std::string_view kCrossShardMessageTag = "VELTA_CROSS_SHARD_MESSAGE_V1";
static_assert(kCrossShardMessageTag.size() == 28);

// Lowercase hex BLAKE3 over the tag, msg_id, sequence, from_shard, to_shard,
// created_at_slot, expires_at_slot (little-endian), source_tx_hash, source_state_root, the
// proof's source_slot, block hash, tx root and state root when a proof is present, and the
// compact encoding of the payload. finalized_at_slot and status are not covered.
std::string cross_shard_message_hash(const CrossShardMessage& msg);

// Messages one outbox keeps; a push beyond it drops the oldest.
inline constexpr std::size_t kDefaultOutboxCapacity = 65'536;

// The outgoing messages of one source shard.
class ShardOutbox {
 public:
  ShardOutbox(std::uint16_t shard_id, std::size_t capacity) : shard_id_(shard_id), capacity_(capacity) {}

  // Gives the message the next msg_id and, when its sequence is 0, the next sequence of
  // its destination; computes its digest and appends it. At capacity the oldest message
  // is dropped first (counted and logged).
  void push_outbox_message(CrossShardMessage msg);

  std::uint16_t shard_id() const noexcept { return shard_id_; }
  const std::deque<CrossShardMessage>& outgoing() const noexcept { return outgoing_; }
  // Hands over every recorded message (block generation drains them).
  std::deque<CrossShardMessage> take_outgoing() { return std::exchange(outgoing_, {}); }
  // Appends messages taken earlier and held back, unchanged (ids and sequences kept).
  void restore_outgoing(std::deque<CrossShardMessage> held) {
    for (auto& m : held) outgoing_.push_back(std::move(m));
  }
  std::uint64_t dropped() const noexcept { return dropped_; }

 private:
  std::uint16_t shard_id_;
  std::size_t capacity_;
  std::deque<CrossShardMessage> outgoing_;
  std::atomic<std::uint64_t> next_msg_id_{1};
  std::map<std::uint16_t, std::uint64_t> next_sequence_;
  std::uint64_t dropped_ = 0;
};

// One outbox per shard 0..shard_count-1. Not synchronised: its owner's lock guards it.
class CrossShardCoordinator {
 public:
  // A count of 0 creates no outbox and counts as 1 shard.
  explicit CrossShardCoordinator(std::uint16_t shard_count, std::size_t outbox_capacity = kDefaultOutboxCapacity);

  std::uint16_t shard_count() const noexcept { return shard_count_; }
  ShardOutbox* outbox(std::uint16_t shard);
  const ShardOutbox* outbox(std::uint16_t shard) const;

  // Records a Transfer message from the sender's shard to the recipient's; false when both
  // lie in one shard or the sender's shard has no outbox.
  bool record_cross_shard_transfer(std::string_view from, std::string_view to, std::uint64_t amount,
                                   std::uint64_t slot, std::string_view state_root, std::string_view tx_hash);

 private:
  std::uint16_t shard_count_;
  std::map<std::uint16_t, std::unique_ptr<ShardOutbox>> outboxes_;
};

}  // namespace velta::sharding
