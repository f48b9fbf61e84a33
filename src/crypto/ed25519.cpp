#include "crypto/ed25519.hpp"

#include <sodium.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <unordered_set>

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

namespace {

// Keys found valid, in 16 shards of at most 4,096 each; a full shard starts over.
class ValidPointMemo {
 public:
  bool contains(const Ed25519PublicKey& key) {
    Shard& s = shard(key);
    std::lock_guard lock(s.mutex);
    return s.keys.contains(key);
  }
  void insert(const Ed25519PublicKey& key) {
    Shard& s = shard(key);
    std::lock_guard lock(s.mutex);
    if (s.keys.size() >= kPerShard) s.keys.clear();
    s.keys.insert(key);
  }

 private:
  static constexpr std::size_t kShards = 16;
  static constexpr std::size_t kPerShard = 4'096;
  struct KeyHash {
    std::size_t operator()(const Ed25519PublicKey& key) const noexcept {
      std::size_t h = 0;
      std::memcpy(&h, key.data() + 8, sizeof h);  // points look random: any 8 bytes will do
      return h;
    }
  };
  struct Shard {
    std::mutex mutex;
    std::unordered_set<Ed25519PublicKey, KeyHash> keys;
  };
  Shard& shard(const Ed25519PublicKey& key) { return shards_[key[0] % kShards]; }
  std::array<Shard, kShards> shards_;
};

ValidPointMemo& valid_point_memo() {
  static ValidPointMemo memo;
  return memo;
}

}  // namespace

bool ed25519_is_valid_point_memo(ByteView public_key) noexcept {
  if (public_key.size() != kEd25519PublicKeyLen) return false;
  Ed25519PublicKey key;
  std::copy(public_key.begin(), public_key.end(), key.begin());
  if (valid_point_memo().contains(key)) return true;
  if (!ed25519_is_valid_point(public_key)) return false;
  valid_point_memo().insert(key);
  return true;
}

namespace {
// Measured on 8 cores: with the workers asleep (a wake costs 100-200 us) the calling
// thread alone is faster below about four items; with them awake, from two on.
constexpr std::size_t kEd25519SerialBelow = 4;
constexpr std::size_t kEd25519FinePiecesFrom = 256;
}  // namespace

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
  // Waking the worker threads costs about as much as a few verifications: small batches
  // stay on the calling thread. Larger ones are cut into one piece per thread (a few per
  // thread once the batch is large, so that threads that finish early take more).
  const std::size_t n = items.size();
  const std::size_t threads = std::size_t(std::max(1, tbb::this_task_arena::max_concurrency()));
  if (n < kEd25519SerialBelow || threads == 1) {
    check(0, n);
  } else {
    const std::size_t pieces = std::min(n, threads * (n >= kEd25519FinePiecesFrom ? 4 : 1));
    const std::size_t grain = (n + pieces - 1) / pieces;
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, n, grain),
        [&](const tbb::blocked_range<std::size_t>& r) { check(r.begin(), r.end()); }, tbb::simple_partitioner());
  }
  result.all_valid = std::all_of(result.valid.begin(), result.valid.end(),
                                 [](std::uint8_t v) { return v != 0; });
  return result;
}

}  // namespace velta::crypto
