#pragma once
// Vote records: SignedVote (raw bytes) and VoteMessage (text form for HTTP relay).
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "util/bytes.hpp"

namespace velta::vornic {

using Ed25519PublicKeyBytes = std::array<std::uint8_t, 32>;
using Ed25519SignatureBytes = std::array<std::uint8_t, 64>;

// Fields in declaration order. `validator` is always a valid curve point: every
// constructor from outside bytes (JSON conversion, compact decoding) must check it.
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

}  // namespace velta::vornic
