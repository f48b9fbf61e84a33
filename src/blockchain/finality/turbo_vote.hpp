#pragma once
// The BLS-signed turbo vote and its 95-byte signed message.
#include <array>
#include <cstdint>

#include "blockchain/finality/turbo_bls.hpp"
#include "util/bytes.hpp"
#include "util/u128.hpp"

namespace velta::blockchain {

inline constexpr std::string_view kTurboVoteTag = "TURBO-VOTE-V1:";
inline constexpr std::size_t kTurboVoteMessageSize = 95;
inline constexpr std::uint64_t kTurboSlotsPerEpoch = 172'800;

struct TurboVote {
  Hash32 block_hash{};
  Hash32 parent_hash{};
  Hash32 validator{};  // the voter's Ed25519 public key
  BlsSignatureBytes bls_signature{};
  u128 timestamp_ns = 0;
  std::uint64_t slot = 0;
  std::uint64_t epoch = 0;
  BlsPublicKey bls_pubkey;
  std::uint8_t is_yes = 1;
};

using TurboVoteMessage = std::array<std::uint8_t, kTurboVoteMessageSize>;

TurboVoteMessage turbo_vote_message(std::uint64_t slot, const Hash32& block_hash, const Hash32& parent_hash,
                                    std::uint64_t epoch, std::uint8_t is_yes);

// Signs with the key pair and stamps the wall clock (0 before the Unix epoch).
TurboVote create_turbo_vote(std::uint64_t slot, const Hash32& block_hash, const Hash32& parent_hash,
                            std::uint64_t epoch, const Hash32& validator, const BlsKeypair& keypair,
                            std::uint8_t is_yes);

// Against the key the vote carries; false when the key or the signature does not decode.
bool verify_turbo_vote(const TurboVote& vote);

}  // namespace velta::blockchain
