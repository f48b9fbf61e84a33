#include "crypto/secp256k1.hpp"

#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "crypto/hash.hpp"

namespace velta::crypto {
namespace {

// Group order n and n/2 (rounded down), big-endian.
constexpr Secp256k1Scalar kOrder = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
    0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48, 0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};
constexpr Secp256k1Scalar kHalfOrder = {
    0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0x5D, 0x57, 0x6E, 0x73, 0x57, 0xA4, 0x50, 0x1D, 0xDF, 0xE9, 0x2F, 0x46, 0x68, 0x1B, 0x20, 0xA0};

// Verification and recovery only read the context, so one instance serves every thread.
const secp256k1_context* context() {
  static secp256k1_context* ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    if (c == nullptr) std::abort();
    return c;
  }();
  return ctx;
}

bool less_be(const std::uint8_t* a, const Secp256k1Scalar& b) {
  return std::lexicographical_compare(a, a + 32, b.begin(), b.end());
}

bool in_scalar_range(const std::uint8_t* x) {
  return std::any_of(x, x + 32, [](std::uint8_t v) { return v != 0; }) && less_be(x, kOrder);
}

// s > n/2
bool high_s(const std::uint8_t* s) {
  return std::lexicographical_compare(kHalfOrder.begin(), kHalfOrder.end(), s, s + 32);
}

}  // namespace

std::string_view secp256k1_error_text(Secp256k1Error e) noexcept {
  switch (e) {
    case Secp256k1Error::InvalidPublicKey: return "invalid public key";
    case Secp256k1Error::InvalidSignature: return "invalid signature";
    case Secp256k1Error::BadRecoveryId: return "bad recovery id";
    case Secp256k1Error::HighS: return "s above half the group order";
    case Secp256k1Error::RecoveryFailed: return "public key recovery failed";
    case Secp256k1Error::VerificationFailed: return "signature does not match";
  }
  return "unknown error";
}

Result<Secp256k1PublicKey, Secp256k1Error> secp256k1_recover(const Hash32& digest,
                                                             const Secp256k1Scalar& r,
                                                             const Secp256k1Scalar& s,
                                                             unsigned recovery_id) noexcept {
  if (!in_scalar_range(r.data()) || !in_scalar_range(s.data())) {
    return Err(Secp256k1Error::InvalidSignature);
  }
  if (recovery_id > 3) return Err(Secp256k1Error::BadRecoveryId);
  if (high_s(s.data())) return Err(Secp256k1Error::HighS);

  std::uint8_t rs[64];
  std::memcpy(rs, r.data(), 32);
  std::memcpy(rs + 32, s.data(), 32);
  secp256k1_ecdsa_recoverable_signature sig;
  if (secp256k1_ecdsa_recoverable_signature_parse_compact(context(), &sig, rs,
                                                          static_cast<int>(recovery_id)) != 1) {
    return Err(Secp256k1Error::InvalidSignature);
  }
  secp256k1_pubkey pubkey;
  if (secp256k1_ecdsa_recover(context(), &pubkey, &sig, digest.data()) != 1) {
    return Err(Secp256k1Error::RecoveryFailed);
  }
  Secp256k1PublicKey out;
  std::size_t len = out.size();
  if (secp256k1_ec_pubkey_serialize(context(), out.data(), &len, &pubkey,
                                    SECP256K1_EC_UNCOMPRESSED) != 1 ||
      len != out.size()) {
    return Err(Secp256k1Error::RecoveryFailed);
  }
  return out;
}

EthAddress eth_address(const Secp256k1PublicKey& key) noexcept {
  Hash32 h = keccak256(ByteView(key).subspan(1));
  EthAddress out;
  std::copy(h.end() - out.size(), h.end(), out.begin());
  return out;
}

Result<void, Secp256k1Error> secp256k1_verify(ByteView public_key, const Hash32& digest,
                                              ByteView signature) noexcept {
  // SEC1 forms only: compressed (02/03) and uncompressed (04); the hybrid forms are refused.
  const bool compressed = public_key.size() == 33 && (public_key[0] == 0x02 || public_key[0] == 0x03);
  const bool uncompressed = public_key.size() == 65 && public_key[0] == 0x04;
  secp256k1_pubkey pubkey;
  if ((!compressed && !uncompressed) ||
      secp256k1_ec_pubkey_parse(context(), &pubkey, public_key.data(), public_key.size()) != 1) {
    return Err(Secp256k1Error::InvalidPublicKey);
  }
  if (signature.size() != 64 || !in_scalar_range(signature.data()) ||
      !in_scalar_range(signature.data() + 32)) {
    return Err(Secp256k1Error::InvalidSignature);
  }
  if (high_s(signature.data() + 32)) return Err(Secp256k1Error::HighS);
  secp256k1_ecdsa_signature sig;
  if (secp256k1_ecdsa_signature_parse_compact(context(), &sig, signature.data()) != 1) {
    return Err(Secp256k1Error::InvalidSignature);
  }
  if (secp256k1_ecdsa_verify(context(), &sig, digest.data(), &pubkey) != 1) {
    return Err(Secp256k1Error::VerificationFailed);
  }
  return {};
}

}  // namespace velta::crypto
