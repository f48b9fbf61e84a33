#pragma once
// secp256k1 ECDSA over prehashed 32-byte digests (libsecp256k1): public-key recovery
// as Ethereum uses it, and verification against a SEC1-encoded key. Both refuse r or s
// outside 1..n-1 and s above n/2.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::crypto {

using Secp256k1Scalar = std::array<std::uint8_t, 32>;     // big-endian
using Secp256k1Signature = std::array<std::uint8_t, 64>;  // r || s, big-endian
using Secp256k1PublicKey = std::array<std::uint8_t, 65>;  // 0x04 || X || Y
using EthAddress = std::array<std::uint8_t, 20>;

enum class Secp256k1Error {
  InvalidPublicKey,    // not a 33-byte compressed or 65-byte uncompressed point on the curve
  InvalidSignature,    // wrong length, or r or s zero or not below the group order
  BadRecoveryId,       // recovery id above 3
  HighS,               // s above n/2
  RecoveryFailed,      // no curve point for r and the recovery id, or the key is the point at infinity
  VerificationFailed,  // well-formed, but the signature does not match key and digest
};

std::string_view secp256k1_error_text(Secp256k1Error e) noexcept;

// Recovers the signer's public key from a digest, r, s and a recovery id 0..3.
Result<Secp256k1PublicKey, Secp256k1Error> secp256k1_recover(const Hash32& digest,
                                                             const Secp256k1Scalar& r,
                                                             const Secp256k1Scalar& s,
                                                             unsigned recovery_id) noexcept;

// The Ethereum address of a key: the last 20 bytes of Keccak-256 over X || Y.
EthAddress eth_address(const Secp256k1PublicKey& key) noexcept;

// Verifies a 64-byte r || s signature over a digest under a SEC1 public key (33 or 65 bytes).
Result<void, Secp256k1Error> secp256k1_verify(ByteView public_key, const Hash32& digest,
                                              ByteView signature) noexcept;

}  // namespace velta::crypto
