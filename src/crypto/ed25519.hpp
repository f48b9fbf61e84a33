#pragma once
// Ed25519 (RFC 8032) over libsodium. Verification is strict: S must be canonical,
// the public key and R must be canonical encodings of points that are not of small order.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "crypto/secret.hpp"
#include "util/bytes.hpp"

namespace velta::crypto {

inline constexpr std::size_t kEd25519PublicKeyLen = 32;
inline constexpr std::size_t kEd25519SignatureLen = 64;
inline constexpr std::size_t kEd25519SeedLen = 32;

using Ed25519PublicKey = std::array<std::uint8_t, kEd25519PublicKeyLen>;
using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureLen>;
using Ed25519Seed = SecretArray<kEd25519SeedLen>;
// libsodium layout: the 32-byte seed followed by the 32-byte public key.
using Ed25519SecretKey = SecretArray<64>;

struct Ed25519KeyPair {
  Ed25519PublicKey public_key;
  Ed25519SecretKey secret_key;

  // The 32-byte seed the pair was derived from.
  Ed25519Seed seed() const noexcept;
};

Ed25519KeyPair ed25519_keypair_from_seed(std::span<const std::uint8_t, kEd25519SeedLen> seed) noexcept;
inline Ed25519KeyPair ed25519_keypair_from_seed(const Ed25519Seed& seed) noexcept {
  return ed25519_keypair_from_seed(seed.span());
}
Ed25519KeyPair ed25519_generate() noexcept;

Ed25519Signature ed25519_sign(const Ed25519KeyPair& key_pair, ByteView message) noexcept;

// True for a valid signature. A key or signature of the wrong length is simply invalid.
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) noexcept;

// The check for every accepted public key: 32 bytes encoding a point of the
// prime-order subgroup that is not of small order, in canonical form.
bool ed25519_is_valid_point(ByteView public_key) noexcept;
// The same answer, remembering up to 65,536 keys found valid: senders repeat, and the check
// costs almost as much as a signature verification. Refused keys are never remembered.
bool ed25519_is_valid_point_memo(ByteView public_key) noexcept;

struct Ed25519BatchItem {
  ByteView public_key;
  ByteView message;
  ByteView signature;
};

struct Ed25519BatchResult {
  std::vector<std::uint8_t> valid;  // one verdict (1 or 0) per item, in input order
  bool all_valid = true;            // true for an empty batch
};

// Checks every item with ed25519_verify, spread over the worker threads; each
// verdict is the one the single check gives.
Ed25519BatchResult ed25519_verify_batch(std::span<const Ed25519BatchItem> items);

}  // namespace velta::crypto
