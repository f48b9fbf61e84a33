#pragma once
// Compact forms of SignedVote and VoteMessage: members in declaration order.
// SignedVote carries its validator key as a counted byte string (count 32, a valid curve
// point) and its signature as 64 raw bytes whose last byte is below 32.
#include <cstring>
#include <string>

#include "codec/compact.hpp"
#include "codec/ed25519_point.hpp"
#include "vornic/vote_utils.hpp"

namespace velta::vornic {

inline constexpr const char* kPointError = "Cannot decompress Edwards point";
inline constexpr const char* kSignatureError = "signature error";

inline std::string ed25519_key_length_error(std::uint64_t got) {
  return "Ed25519 public key must be 32 bytes, got " + std::to_string(got);
}

// An Ed25519 public key as a counted byte string.
template <class K>
struct Ed25519KeyField : codec::FieldAdapter {
  K* key;
  void size(codec::SizeCounter& c) const { c.add(8 + 32); }
  void write(codec::Writer& w) const {
    w.put_le(std::uint64_t{32});
    w.put(key->data(), 32);
  }
  void read(codec::Reader& r) const {
    std::uint64_t n = 0;
    if (!r.take_length(n)) return;
    const std::uint8_t* q = r.take(static_cast<std::size_t>(n));
    if (n != 32) return r.fail(codec::CompactError::custom(ed25519_key_length_error(n)));
    std::array<std::uint8_t, 32> bytes{};
    std::memcpy(bytes.data(), q, 32);
    if (!codec::ed25519_point_is_valid(bytes)) return r.fail(codec::CompactError::custom(kPointError));
    *key = bytes;
  }
};
template <class K>
Ed25519KeyField<K> ed25519_key(K& key) {
  return {{}, &key};
}

// An Ed25519 signature as 64 raw bytes; the top three bits of the last byte must be zero.
template <class S>
struct Ed25519SignatureField : codec::FieldAdapter {
  S* sig;
  void size(codec::SizeCounter& c) const { c.add(64); }
  void write(codec::Writer& w) const { w.put(sig->data(), 64); }
  void read(codec::Reader& r) const {
    const std::uint8_t* q = r.take(64);
    if (q == nullptr) return;
    if (q[63] >= 32) return r.fail(codec::CompactError::custom(kSignatureError));
    std::memcpy(sig->data(), q, 64);
  }
};
template <class S>
Ed25519SignatureField<S> ed25519_signature(S& sig) {
  return {{}, &sig};
}

template <class V, codec::RecordOf<SignedVote> T>
void compact_fields(V& v, T& s) {
  v(s.slot, s.block_hash, s.parent_hash, ed25519_key(s.validator), s.lockout, ed25519_signature(s.signature),
    s.timestamp, s.is_yes, s.bls_signature, s.bls_pubkey, s.bls_pubkey_sig);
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
