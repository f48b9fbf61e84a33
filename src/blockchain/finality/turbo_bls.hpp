#pragma once
// BLS keys of the turbo-finality vote path: the node's key pair derived from its Ed25519 seed,
// the public keys derived from validator ids, signing, verification and aggregation under the
// vote path's domain tag.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "crypto/bls12_381/bls12_381.hpp"
#include "crypto/secret.hpp"
#include "util/bytes.hpp"

namespace velta::blockchain {

inline constexpr std::string_view kTurboBlsDst = "BLS_SIG_BLS12381G2_XMD:SHA-256_SSWU_RO_NUL_VELTA_V1";
inline constexpr std::string_view kBlsKeygenTag = "VELTA_BLS_KEYGEN_V1";

using BlsSignatureBytes = crypto::bls::SignatureBytes;

struct BlsPublicKey {
  std::optional<crypto::bls::PublicKey> point;  // present when derived or decoded
  crypto::bls::PublicKeyBytes bytes{};

  // Decodes and validates 48 bytes; nothing for any other length or a key that is refused.
  static std::optional<BlsPublicKey> decode(ByteView bytes);
  friend bool operator==(const BlsPublicKey& a, const BlsPublicKey& b) { return a.bytes == b.bytes; }
};

struct BlsKeypair {
  BlsPublicKey public_key;
  crypto::bls::SecretKey secret;
  crypto::SecretArray<32> ikm;
};

// The node's key pair from the 32-byte seed of its Ed25519 signing key; warns on every call.
BlsKeypair derive_bls_key(std::span<const std::uint8_t, 32> seed);
// The same derivation without the warning, keeping only the public key.
BlsPublicKey derive_bls_public_key(std::span<const std::uint8_t, 32> input);

BlsSignatureBytes bls_sign(const crypto::bls::SecretKey& secret, ByteView message);
// The signature must decode and lie in the subgroup; the key is decoded when it has no point.
bool bls_verify(ByteView signature, ByteView message, const BlsPublicKey& key);

// Nothing for an empty list; one signature comes back as given; otherwise the compressed sum,
// or nothing (with a warning) when a signature does not decode or leaves the subgroup.
std::optional<BlsSignatureBytes> bls_aggregate_signatures(std::span<const BlsSignatureBytes> signatures);

}  // namespace velta::blockchain
