#pragma once
// A structurally valid, signed block for the block-check tests, and re-signing after a change.
#include <cstdint>
#include <string>

#include "blockchain/block.hpp"
#include "blockchain/block_hash.hpp"
#include "blockchain/block_signature.hpp"
#include "blockchain/slot_vrf.hpp"
#include "crypto/ed25519.hpp"
#include "util/base58.hpp"

namespace velta::blockchain::test {

inline crypto::Ed25519KeyPair leader_key(std::uint8_t seed_byte = 7) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(seed_byte);
  return crypto::ed25519_keypair_from_seed(std::span<const std::uint8_t, 32>(seed));
}

// Recomputes the hash and the signature (over the message for the block's slot).
inline void reseal(Block& b, const crypto::Ed25519KeyPair& kp) {
  b.hash = compute_block_hash(b);
  b.signature = util::base58_encode(crypto::ed25519_sign(kp, block_signing_message(b)));
}

inline Block signed_block(const crypto::Ed25519KeyPair& kp, std::uint64_t index = 5, std::uint64_t slot = 50) {
  Block b;
  b.index = index;
  b.slot = slot;
  b.previous_hash = std::string(64, 'a');
  b.parent_hash = b.previous_hash;
  b.tx_root = std::string(64, 'b');
  b.state_root = std::string(64, 'c');
  b.poh = "poh";
  b.timestamp = 1'700'000'000'000;
  b.leader_pubkey = util::base58_encode(kp.public_key);
  b.validator = b.leader_pubkey;
  const auto proof = make_slot_vrf_proof(kp, slot);
  b.vrf_proof = Bytes(proof.begin(), proof.end());
  reseal(b, kp);
  return b;
}

}  // namespace velta::blockchain::test
