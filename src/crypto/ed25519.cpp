#include "crypto/ed25519.hpp"

#include <sodium.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>

#include "crypto/random.hpp"
#include "crypto/sodium_init.hpp"

namespace velta::crypto {

static_assert(crypto_sign_PUBLICKEYBYTES == kEd25519PublicKeyLen);
static_assert(crypto_sign_BYTES == kEd25519SignatureLen);
static_assert(crypto_sign_SEEDBYTES == kEd25519SeedLen);
static_assert(crypto_sign_SECRETKEYBYTES == Ed25519SecretKey::kSize);

Ed25519Seed Ed25519KeyPair::seed() const noexcept {
  return Ed25519Seed(secret_key.span().first<kEd25519SeedLen>());
}

Ed25519KeyPair ed25519_keypair_from_seed(std::span<const std::uint8_t, kEd25519SeedLen> seed) noexcept {
  detail::ensure_sodium();
  Ed25519KeyPair kp;
  crypto_sign_seed_keypair(kp.public_key.data(), kp.secret_key.data(), seed.data());
  return kp;
}

Ed25519KeyPair ed25519_generate() noexcept {
  Ed25519Seed seed;
  random_bytes(seed.span());
  return ed25519_keypair_from_seed(seed);
}

Ed25519Signature ed25519_sign(const Ed25519KeyPair& key_pair, ByteView message) noexcept {
  detail::ensure_sodium();
  Ed25519Signature sig;
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(),
                       key_pair.secret_key.data());
  return sig;
}

bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) noexcept {
  if (public_key.size() != kEd25519PublicKeyLen || signature.size() != kEd25519SignatureLen) {
    return false;
  }
  detail::ensure_sodium();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     public_key.data()) == 0;
}

bool ed25519_is_valid_point(ByteView public_key) noexcept {
  if (public_key.size() != kEd25519PublicKeyLen) return false;
  detail::ensure_sodium();
  return crypto_core_ed25519_is_valid_point(public_key.data()) == 1;
}

Ed25519BatchResult ed25519_verify_batch(std::span<const Ed25519BatchItem> items) {
  Ed25519BatchResult result;
  result.valid.assign(items.size(), 0);
  detail::ensure_sodium();
  auto check = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const auto& it = items[i];
      result.valid[i] = ed25519_verify(it.public_key, it.message, it.signature) ? 1 : 0;
    }
  };
  // Small batches are not worth waking the worker threads for.
  constexpr std::size_t kSerialBelow = 4;
  if (items.size() < kSerialBelow) {
    check(0, items.size());
  } else {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, items.size(), 8),
                      [&](const tbb::blocked_range<std::size_t>& r) { check(r.begin(), r.end()); });
  }
  result.all_valid = std::all_of(result.valid.begin(), result.valid.end(),
                                 [](std::uint8_t v) { return v != 0; });
  return result;
}

}  // namespace velta::crypto
