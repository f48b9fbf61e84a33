#pragma once
// Compact forms of SignedVote and VoteMessage: members in declaration order.
// SignedVote carries its validator key as a counted byte string (count 32, a valid curve
// point) and its signature as 64 raw bytes whose last byte is below 32.
#include <vector>

#include "codec/compact.hpp"
#include "codec/ed25519_fields.hpp"
#include "vornic/vote_utils.hpp"

namespace velta::vornic {

template <class V, codec::RecordOf<SignedVote> T>
void compact_fields(V& v, T& s) {
  v(s.slot, s.block_hash, s.parent_hash, codec::ed25519_key(s.validator), s.lockout,
    codec::ed25519_signature(s.signature), s.timestamp, s.is_yes, s.bls_signature, s.bls_pubkey, s.bls_pubkey_sig);
}

template <class V, codec::RecordOf<VoteMessage> T>
void compact_fields(V& v, T& m) {
  v(m.block_hash, m.parent_hash, m.block_index, m.validator_pubkey, m.vote, m.lockout, m.signature,
    m.bls_signature, m.bls_pubkey, m.bls_pubkey_sig);
}

// Stored votes (the node's own signed votes, finality votes) use the plain option set.
codec::CompactResult<Bytes> encode_signed_vote(const SignedVote& vote);
codec::CompactResult<SignedVote> decode_signed_vote(ByteView bytes);
codec::CompactResult<Bytes> encode_signed_votes(const std::vector<SignedVote>& votes,
                                                codec::CompactOptions options = codec::CompactOptions::Plain);
codec::CompactResult<std::vector<SignedVote>> decode_signed_votes(ByteView bytes);
codec::CompactResult<Bytes> encode_vote_message(const VoteMessage& vote,
                                                codec::CompactOptions options = codec::CompactOptions::Plain);
codec::CompactResult<VoteMessage> decode_vote_message(ByteView bytes);

}  // namespace velta::vornic
