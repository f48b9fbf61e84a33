#pragma once
// BLS signatures over BLS12-381 with small public keys: keys are G1 points (48 bytes
// compressed), signatures G2 points (96 bytes compressed). Messages are hashed to G2 with
// SHA-256 expand_message_xmd and the simplified SWU map; the domain tag is a parameter.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/secret.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::crypto::bls {

inline constexpr std::size_t kPublicKeySize = 48;
inline constexpr std::size_t kSignatureSize = 96;
inline constexpr std::size_t kSecretKeySize = 32;

using PublicKeyBytes = std::array<std::uint8_t, kPublicKeySize>;
using SignatureBytes = std::array<std::uint8_t, kSignatureSize>;
// Secret scalar, big-endian, below the group order and never zero.
using SecretKey = SecretArray<kSecretKeySize>;

// A validated public key: a G1 point in the prime-order subgroup, not the identity.
class PublicKey {
 public:
  // Decompresses and validates; nothing for a wrong length, a bad encoding, a point off
  // the curve or outside the subgroup, or the identity.
  static std::optional<PublicKey> from_bytes(ByteView bytes);

  const PublicKeyBytes& bytes() const noexcept { return bytes_; }
  friend bool operator==(const PublicKey& a, const PublicKey& b) noexcept { return a.bytes_ == b.bytes_; }

 private:
  friend struct PublicKeyAccess;
  PublicKeyBytes bytes_{};
  std::array<std::uint64_t, 12> affine_{};  // x, y in Montgomery form
};

// KeyGen with the salt hashed before each attempt (HKDF-SHA-256). Refuses key material
// shorter than 32 bytes.
Result<SecretKey> keygen(ByteView ikm, ByteView key_info = {});
PublicKey sk_to_pk(const SecretKey& sk);

SignatureBytes sign(const SecretKey& sk, ByteView message, std::string_view dst);

// Checks the signature's encoding and subgroup and the pairing equation.
bool verify(const PublicKey& pk, ByteView message, ByteView signature, std::string_view dst);

// One aggregate signature over distinct (key, message) pairs; invalid for an empty list,
// mismatched counts or a repeated message.
bool aggregate_verify(std::span<const PublicKey> keys, std::span<const ByteView> messages,
                      ByteView signature, std::string_view dst);

// One aggregate signature of several keys over one message (keys proven elsewhere); invalid for
// an empty list.
bool fast_aggregate_verify(std::span<const PublicKey> keys, ByteView message, ByteView signature,
                           std::string_view dst);

// Sum of the signatures. Fails with "DecodeFailed" naming how many of how many did not
// decode, or with "PointNotInGroup".
struct AggregateError {
  std::string kind;
  std::size_t failed = 0;
  std::size_t total = 0;
};
Result<SignatureBytes, AggregateError> aggregate(std::span<const SignatureBytes> signatures);

// True when the bytes decode to a G2 point of the prime-order subgroup.
bool signature_is_valid_point(ByteView signature);

// The message hashed to G2, compressed.
SignatureBytes hash_to_g2(ByteView message, std::string_view dst);

}  // namespace velta::crypto::bls
