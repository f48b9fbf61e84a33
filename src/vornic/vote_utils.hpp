#pragma once
// Vote records: SignedVote (raw bytes) and VoteMessage (text form for HTTP relay).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/ed25519.hpp"
#include "json/error.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::vornic {

using Ed25519PublicKeyBytes = std::array<std::uint8_t, 32>;
using Ed25519SignatureBytes = std::array<std::uint8_t, 64>;

// Fields in declaration order. `validator` is always a valid curve point: every
// constructor from outside bytes (JSON conversion, compact decoding) must check it.
// `timestamp` lies outside the signature and is set by whoever made the record (the
// receiver, for converted votes): never use it to judge freshness.
struct SignedVote {
  std::uint64_t slot = 0;
  Hash32 block_hash{};
  Hash32 parent_hash{};
  Ed25519PublicKeyBytes validator{};
  std::uint64_t lockout = 0;
  Ed25519SignatureBytes signature{};
  std::uint64_t timestamp = 0;
  bool is_yes = false;
  std::optional<Bytes> bls_signature;
  std::optional<Bytes> bls_pubkey;
  std::optional<Bytes> bls_pubkey_sig;

  bool operator==(const SignedVote&) const = default;
};

// Fields in declaration order; `block_index` holds the vote's slot.
struct VoteMessage {
  std::string block_hash;
  std::string parent_hash;
  std::uint64_t block_index = 0;
  std::string validator_pubkey;
  bool vote = false;
  std::uint64_t lockout = 0;
  std::string signature;
  std::optional<std::string> bls_signature;
  std::optional<std::string> bls_pubkey;
  std::optional<std::string> bls_pubkey_sig;

  bool operator==(const VoteMessage&) const = default;
};

// ---- Signing text ----

// Tag of the strict (version 2) signing text; the text begins with it and the version.
inline constexpr std::string_view kStrictVoteTag = "VELTA-VOTE-V";
inline constexpr std::string_view kLegacyVoteTag = "VOTE";
inline constexpr std::uint64_t kStrictVoteVersion = 2;
static_assert(kStrictVoteTag.size() == 12 && kLegacyVoteTag.size() == 4);

// First slot whose votes are signed over the strict text: VELTA_STRICT_SIGNATURE_ENVELOPES_FROM_SLOT,
// trimmed, "+"-prefixed digits allowed; unset or invalid give 0 (every vote strict).
// Read at each call.
std::uint64_t strict_signature_envelopes_from_slot();

// Strict: "VELTA-VOTE-V2-{slot}-{block hash}-{parent hash}-{lockout}-{true|false}" with the
// hashes' ASCII capitals lowered. Legacy (slot below the strict slot):
// "VOTE-{slot}-{block hash}-{parent hash}-{true|false}", hashes unchanged, no lockout.
std::string vote_signing_message(std::uint64_t slot, std::string_view block_hash, std::string_view parent_hash,
                                 std::uint64_t lockout, bool is_yes);

// ---- SignedVote ----

// The one constructor of the node's own votes: signs the vote's signing text (the strict or
// legacy form chosen at this call) with the key pair, stamps whole Unix seconds (0 before
// the epoch) and leaves the BLS fields absent. Does not fail.
SignedVote new_signed_vote(std::uint64_t slot, const Hash32& block_hash, const Hash32& parent_hash,
                           std::uint64_t lockout, const crypto::Ed25519KeyPair& key_pair, bool is_yes);
// The older name of new_signed_vote.
inline SignedVote create_signed_vote(std::uint64_t slot, const Hash32& block_hash, const Hash32& parent_hash,
                                     std::uint64_t lockout, const crypto::Ed25519KeyPair& key_pair, bool is_yes) {
  return new_signed_vote(slot, block_hash, parent_hash, lockout, key_pair, is_yes);
}

// Strict Ed25519 check of `signature` over the vote's signing text with `validator`.
// `timestamp` and the BLS fields take no part.
bool verify_signed_vote(const SignedVote& vote);

// ---- Conversions ----

VoteMessage vote_message_from_signed_vote(const SignedVote& vote);

// A vote decoded from outside text whose signature has not been checked. The vote is
// reachable only through verify(), so no caller can skip the check.
class UnverifiedVote {
 public:
  explicit UnverifiedVote(SignedVote vote) : vote_(std::move(vote)) {}

  // For logging and routing only (slot, validator); nothing here is authenticated.
  const SignedVote& unverified() const { return vote_; }

  // The vote when its signature verifies; "invalid vote signature" otherwise.
  Result<SignedVote> verify() &&;

 private:
  SignedVote vote_;
};

// Decodes and checks the form of every field (key point, signature form, hash lengths);
// does not check the signature. BLS texts that do not decode to their length are dropped.
Result<UnverifiedVote> signed_vote_from_vote_message(const VoteMessage& message);

// True or false for a well-formed message; an error text when a field cannot be decoded.
Result<bool> verify_vote_message(const VoteMessage& message);
// Quiet form: false wherever verify_vote_message gives an error; hash texts are not decoded.
bool vote_message_signature_valid(const VoteMessage& message);

// ---- JSON form of VoteMessage ----

json::JResult<VoteMessage> deserialize_vote_message_json(ByteView bytes);
json::JResult<VoteMessage> deserialize_vote_message_json(std::string_view text);
std::string serialize_vote_message_json(const VoteMessage& message);

}  // namespace velta::vornic
