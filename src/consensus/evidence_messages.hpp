#pragma once
// The two evidence payloads of the gossip message kinds, as plain records (kinds 33 and 47 of
// network::GossipMessageData).
#include <cstdint>
#include <string>
#include <variant>

#include "codec/compact.hpp"

namespace velta::consensus {

// Two votes of one validator for different blocks at one slot (a = the earlier vote).
struct SlashingEvidence {
  std::string validator_id;  // base58 of the 32-byte key
  std::uint64_t block_index = 0;
  std::string hash_a, hash_b;
  std::string parent_hash_a, parent_hash_b;
  std::string sig_a, sig_b;
  bool operator==(const SlashingEvidence&) const = default;
};

// One vote whose (source, target) span strictly encloses another's (outer = the enclosing one).
struct SurroundVoteEvidence {
  std::string validator_id;  // base58 of the 32-byte key
  std::uint64_t outer_slot = 0;
  std::string outer_block_hash, outer_sig;
  std::uint64_t outer_source = 0, outer_target = 0;
  std::uint64_t inner_slot = 0;
  std::string inner_block_hash, inner_sig;
  std::uint64_t inner_source = 0, inner_target = 0;
  bool operator==(const SurroundVoteEvidence&) const = default;
};

// Compact forms: members in declaration order.
template <class V, codec::RecordOf<SlashingEvidence> T>
void compact_fields(V& v, T& x) {
  v(x.validator_id, x.block_index, x.hash_a, x.hash_b, x.parent_hash_a, x.parent_hash_b, x.sig_a, x.sig_b);
}
template <class V, codec::RecordOf<SurroundVoteEvidence> T>
void compact_fields(V& v, T& x) {
  v(x.validator_id, x.outer_slot, x.outer_block_hash, x.outer_sig, x.outer_source, x.outer_target, x.inner_slot,
    x.inner_block_hash, x.inner_sig, x.inner_source, x.inner_target);
}

using EvidencePayload = std::variant<SlashingEvidence, SurroundVoteEvidence>;

}  // namespace velta::consensus
