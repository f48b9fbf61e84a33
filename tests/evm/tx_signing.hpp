#pragma once
// Test-only signing of raw EVM transactions with libsecp256k1.
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <array>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "crypto/hash.hpp"
#include "evm/raw_tx.hpp"

namespace velta::evm::test {

struct RecoverableSignature {
  std::array<std::uint8_t, 32> r{};
  std::array<std::uint8_t, 32> s{};
  int recovery_id = 0;
};

inline RecoverableSignature sign_digest(const Hash32& digest, const std::array<std::uint8_t, 32>& key) {
  static secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_SIGN);
  secp256k1_ecdsa_recoverable_signature sig;
  if (secp256k1_ecdsa_sign_recoverable(ctx, &sig, digest.data(), key.data(), nullptr, nullptr) != 1) {
    throw std::runtime_error("signing failed");
  }
  std::uint8_t out[64];
  RecoverableSignature rs;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx, out, &rs.recovery_id, &sig);
  std::memcpy(rs.r.data(), out, 32);
  std::memcpy(rs.s.data(), out + 32, 32);
  return rs;
}

inline Bytes be_trimmed(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n && p[i] == 0) ++i;
  return Bytes(p + i, p + n);
}

inline Bytes u64_item(std::uint64_t v) { return rlp_encode_u64(v); }
inline Bytes u128_item(u128 v) {
  std::uint8_t be[16];
  for (int i = 0; i < 16; ++i) be[i] = static_cast<std::uint8_t>(v >> (8 * (15 - i)));
  return rlp_encode_bytes(be_trimmed(be, 16));
}

inline Bytes concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct UnsignedTx {
  std::uint64_t nonce = 0;
  u128 gas_price = 1'000'000'000;
  std::uint64_t gas_limit = 21000;
  Bytes to;  // empty: creation
  u128 value = 0;
  Bytes data;
};

// A signed EIP-155 legacy transaction.
inline Bytes sign_legacy(const UnsignedTx& t, std::uint64_t chain_id, const std::array<std::uint8_t, 32>& key) {
  std::vector<Bytes> items = {u64_item(t.nonce), u128_item(t.gas_price), u64_item(t.gas_limit),
                              rlp_encode_bytes(t.to), u128_item(t.value), rlp_encode_bytes(t.data)};
  Bytes unsigned_payload = concat(items);
  Bytes suffix = concat({u64_item(chain_id), Bytes{0x80}, Bytes{0x80}});
  unsigned_payload.insert(unsigned_payload.end(), suffix.begin(), suffix.end());
  Hash32 digest = crypto::keccak256(rlp_wrap_list(unsigned_payload));
  auto sig = sign_digest(digest, key);
  items.push_back(u64_item(chain_id * 2 + 35 + static_cast<std::uint64_t>(sig.recovery_id)));
  items.push_back(rlp_encode_bytes(be_trimmed(sig.r.data(), 32)));
  items.push_back(rlp_encode_bytes(be_trimmed(sig.s.data(), 32)));
  return rlp_wrap_list(concat(items));
}

}  // namespace velta::evm::test
