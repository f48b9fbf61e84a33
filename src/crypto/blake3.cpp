#include "crypto/blake3.hpp"

#include <tbb/parallel_invoke.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "crypto/blake3_simd.hpp"

namespace velta::crypto {
namespace {

constexpr std::size_t kBlockLen = 64;
constexpr std::size_t kChunkLen = 1024;

enum : std::uint8_t {
  kChunkStart = 1 << 0,
  kChunkEnd = 1 << 1,
  kParent = 1 << 2,
  kRoot = 1 << 3,
  kKeyedHash = 1 << 4,
  kDeriveKeyContext = 1 << 5,
  kDeriveKeyMaterial = 1 << 6,
};

using blake3_detail::kIv;
constexpr const auto& kSchedule = blake3_detail::kMessageSchedule;

inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

inline void store32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
  p[2] = std::uint8_t(v >> 16);
  p[3] = std::uint8_t(v >> 24);
}

inline void load_block(const std::uint8_t* p, std::uint32_t m[16]) {
  for (int i = 0; i < 16; ++i) m[i] = load32(p + 4 * i);
}

#define VELTA_B3_G(a, b, c, d, x, y) \
  s[a] = s[a] + s[b] + (x);          \
  s[d] = rotr(s[d] ^ s[a], 16);      \
  s[c] = s[c] + s[d];                \
  s[b] = rotr(s[b] ^ s[c], 12);      \
  s[a] = s[a] + s[b] + (y);          \
  s[d] = rotr(s[d] ^ s[a], 8);       \
  s[c] = s[c] + s[d];                \
  s[b] = rotr(s[b] ^ s[c], 7)

template <int R>
inline __attribute__((always_inline)) void round_fn(std::uint32_t s[16], const std::uint32_t m[16]) {
  constexpr const auto& k = kSchedule[R];
  VELTA_B3_G(0, 4, 8, 12, m[k[0]], m[k[1]]);
  VELTA_B3_G(1, 5, 9, 13, m[k[2]], m[k[3]]);
  VELTA_B3_G(2, 6, 10, 14, m[k[4]], m[k[5]]);
  VELTA_B3_G(3, 7, 11, 15, m[k[6]], m[k[7]]);
  VELTA_B3_G(0, 5, 10, 15, m[k[8]], m[k[9]]);
  VELTA_B3_G(1, 6, 11, 12, m[k[10]], m[k[11]]);
  VELTA_B3_G(2, 7, 8, 13, m[k[12]], m[k[13]]);
  VELTA_B3_G(3, 4, 9, 14, m[k[14]], m[k[15]]);
}

#undef VELTA_B3_G

inline __attribute__((always_inline)) void permute_rounds(std::uint32_t s[16], const std::uint32_t cv[8],
                                                          const std::uint32_t m[16], std::uint64_t counter,
                                                          std::uint32_t block_len, std::uint32_t flags) {
  for (int i = 0; i < 8; ++i) s[i] = cv[i];
  s[8] = kIv[0];
  s[9] = kIv[1];
  s[10] = kIv[2];
  s[11] = kIv[3];
  s[12] = std::uint32_t(counter);
  s[13] = std::uint32_t(counter >> 32);
  s[14] = block_len;
  s[15] = flags;
  round_fn<0>(s, m);
  round_fn<1>(s, m);
  round_fn<2>(s, m);
  round_fn<3>(s, m);
  round_fn<4>(s, m);
  round_fn<5>(s, m);
  round_fn<6>(s, m);
}

// The compression function truncated to the new chaining value.
void compress_cv(std::uint32_t cv[8], const std::uint32_t m[16], std::uint64_t counter,
                 std::uint32_t block_len, std::uint32_t flags) {
  std::uint32_t s[16];
  permute_rounds(s, cv, m, counter, block_len, flags);
  for (int i = 0; i < 8; ++i) cv[i] = s[i] ^ s[i + 8];
}

// The full 64-byte output of the compression function, as bytes.
void compress_full(const std::uint32_t cv[8], const std::uint32_t m[16], std::uint64_t counter,
                   std::uint32_t block_len, std::uint32_t flags, std::uint8_t out[64]) {
  std::uint32_t s[16];
  permute_rounds(s, cv, m, counter, block_len, flags);
  for (int i = 0; i < 8; ++i) {
    store32(out + 4 * i, s[i] ^ s[i + 8]);
    store32(out + 32 + 4 * i, s[i + 8] ^ cv[i]);
  }
}

void key_words(const std::uint8_t* key, std::uint32_t out[8]) {
  for (int i = 0; i < 8; ++i) out[i] = load32(key + 4 * i);
}

void words_to_hash(const std::uint32_t cv[8], Hash32& out) {
  for (int i = 0; i < 8; ++i) store32(out.data() + 4 * i, cv[i]);
}

void parent_block(const std::uint32_t left[8], const std::uint32_t right[8], std::uint32_t m[16]) {
  std::memcpy(m, left, 32);
  std::memcpy(m + 8, right, 32);
}

// Root hash of an input of at most one chunk: the chunk's blocks go straight from
// the input, only a partial last block is copied.
Hash32 hash_single_chunk(const std::uint32_t key[8], std::uint8_t base_flags, ByteView data) {
  std::uint32_t cv[8];
  std::memcpy(cv, key, 32);
  std::uint32_t m[16];
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  std::uint32_t flags = base_flags | kChunkStart;
  while (n > kBlockLen) {
    load_block(p, m);
    compress_cv(cv, m, 0, kBlockLen, flags);
    flags = base_flags;
    p += kBlockLen;
    n -= kBlockLen;
  }
  if (n == kBlockLen) {
    load_block(p, m);
  } else {
    std::uint8_t last[kBlockLen] = {};
    if (n != 0) std::memcpy(last, p, n);
    load_block(last, m);
  }
  compress_cv(cv, m, 0, std::uint32_t(n), flags | kChunkEnd | kRoot);
  Hash32 out;
  words_to_hash(cv, out);
  return out;
}

// Subtrees of at most this many chunks are hashed from one buffer of chaining values,
// layer by layer, each layer through the wide kernels.
constexpr std::size_t kBlake3LeafChunks = 64;
// Aligned runs of fewer chunks are hashed as one group with their parents one at a time.
constexpr std::size_t kBlake3SubtreeMinChunks = 16;
// Inputs from this size on are hashed on several threads; a subtree is split between
// threads down to halves of this many chunks.
constexpr std::size_t kBlake3ParallelMinBytes = std::size_t(512) << 10;
constexpr std::size_t kBlake3ParallelGrainChunks = 64;

// Chaining value of the complete (not root) subtree over `chunks` whole chunks, a power
// of two, the first of which is chunk number `counter`.
void blake3_subtree_cv(const std::uint32_t key[8], std::uint8_t flags, const std::uint8_t* p, std::size_t chunks,
                       std::uint64_t counter, bool parallel, std::uint8_t out[32]) {
  using blake3_detail::ManyJob;
  if (chunks <= kBlake3LeafChunks) {
    const std::uint8_t* inputs[kBlake3LeafChunks] = {};
    for (std::size_t i = 0; i < chunks; ++i) inputs[i] = p + i * kChunkLen;
    std::uint8_t cvs[2][kBlake3LeafChunks * 32];
    blake3_detail::hash_many(inputs, chunks, ManyJob{key, counter, true, flags, kChunkStart, kChunkEnd, 16}, cvs[0]);
    int cur = 0;
    for (std::size_t n = chunks; n > 1; n /= 2, cur ^= 1) {
      for (std::size_t i = 0; i < n / 2; ++i) inputs[i] = cvs[cur] + 64 * i;
      blake3_detail::hash_many(inputs, n / 2, ManyJob{key, 0, false, std::uint8_t(flags | kParent), 0, 0, 1},
                               cvs[cur ^ 1]);
    }
    std::memcpy(out, cvs[cur], 32);
    return;
  }
  const std::size_t half = chunks / 2;
  std::uint8_t pair[64];
  auto left = [&] { blake3_subtree_cv(key, flags, p, half, counter, parallel, pair); };
  auto right = [&] { blake3_subtree_cv(key, flags, p + half * kChunkLen, half, counter + half, parallel, pair + 32); };
  if (parallel && half >= kBlake3ParallelGrainChunks) {
    tbb::parallel_invoke(left, right);
  } else {
    left();
    right();
  }
  std::uint32_t m[16];
  load_block(pair, m);
  std::uint32_t cv[8];
  std::memcpy(cv, key, 32);
  compress_cv(cv, m, 0, kBlockLen, flags | kParent);
  for (int w = 0; w < 8; ++w) store32(out + 4 * w, cv[w]);
}

}  // namespace

namespace blake3_detail {
namespace {

Blake3Isa blake3_detect_isa() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) return Blake3Isa::kAvx512;
  if (__builtin_cpu_supports("avx2")) return Blake3Isa::kAvx2;
  if (__builtin_cpu_supports("sse4.1")) return Blake3Isa::kSse41;
#endif
  return Blake3Isa::kPortable;
}

std::atomic<Blake3Isa>& blake3_isa_in_force() {
  static std::atomic<Blake3Isa> isa{blake3_detect_isa()};
  return isa;
}

}  // namespace

Blake3Isa blake3_detected_isa() noexcept {
  static const Blake3Isa detected = blake3_detect_isa();
  return detected;
}

Blake3Isa blake3_active_isa() noexcept { return blake3_isa_in_force().load(std::memory_order_relaxed); }

Blake3Isa blake3_limit_isa(Blake3Isa most) noexcept {
  const Blake3Isa isa = std::min(most, blake3_detected_isa());
  blake3_isa_in_force().store(isa, std::memory_order_relaxed);
  return isa;
}

// Chaining values of many inputs at once: the widest kernel that the rest fills more than
// half of takes the next inputs (a short group padded with repeats); one or two inputs
// left go one at a time, which is faster than a mostly empty vector.
void hash_many(const std::uint8_t* const* inputs, std::size_t n, const ManyJob& job, std::uint8_t* out) noexcept {
  const Blake3Isa isa = blake3_active_isa();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t rest = n - i;
    std::size_t lanes = 1;
    void (*kernel)(const std::uint8_t* const*, const ManyJob&, std::uint8_t*) noexcept = nullptr;
    if (isa >= Blake3Isa::kAvx512 && rest > kAvx2Lanes) {
      lanes = kAvx512Lanes;
      kernel = hash_lanes_avx512;
    } else if (isa >= Blake3Isa::kAvx2 && rest > kSse41Lanes) {
      lanes = kAvx2Lanes;
      kernel = hash_lanes_avx2;
    } else if (isa >= Blake3Isa::kSse41 && rest >= 3) {
      lanes = kSse41Lanes;
      kernel = hash_lanes_sse41;
    }
    ManyJob part = job;
    if (job.increment_counter) part.counter += i;
    if (kernel != nullptr) {
      const std::size_t take = std::min(rest, lanes);
      if (take == lanes) {
        kernel(inputs + i, part, out + 32 * i);
      } else {
        const std::uint8_t* padded[kAvx512Lanes];
        for (std::size_t k = 0; k < lanes; ++k) padded[k] = inputs[i + std::min(k, take - 1)];
        std::uint8_t cvs[32 * kAvx512Lanes];
        kernel(padded, part, cvs);
        std::memcpy(out + 32 * i, cvs, 32 * take);
      }
      i += take;
      continue;
    }
    std::uint32_t cv[8];
    std::memcpy(cv, job.key, 32);
    std::uint32_t m[16];
    for (std::size_t b = 0; b < job.blocks; ++b) {
      std::uint32_t flags = job.flags;
      if (b == 0) flags |= job.flags_start;
      if (b + 1 == job.blocks) flags |= job.flags_end;
      load_block(inputs[i] + kBlockLen * b, m);
      compress_cv(cv, m, part.counter, kBlockLen, flags);
    }
    for (int w = 0; w < 8; ++w) store32(out + 32 * i + 4 * w, cv[w]);
    ++i;
  }
}

}  // namespace blake3_detail

// The last compression of a tree, kept back so the root flag and the output counter
// can be applied when the output is read.
struct Blake3Hasher::Output {
  std::uint32_t cv[8];
  std::uint32_t block[16];
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;

  void chaining_value(std::uint32_t out[8]) const {
    std::memcpy(out, cv, 32);
    compress_cv(out, block, counter, block_len, flags);
  }

  void root_bytes(std::span<std::uint8_t> out) const {
    std::uint64_t block_counter = 0;
    std::uint8_t tmp[kBlockLen];
    while (!out.empty()) {
      std::size_t take = std::min(out.size(), kBlockLen);
      if (take == kBlockLen) {
        compress_full(cv, block, block_counter, block_len, flags | kRoot, out.data());
      } else {
        compress_full(cv, block, block_counter, block_len, flags | kRoot, tmp);
        std::memcpy(out.data(), tmp, take);
      }
      out = out.subspan(take);
      ++block_counter;
    }
  }
};

Blake3Hasher::Blake3Hasher() noexcept : Blake3Hasher(kIv, 0) {}

Blake3Hasher::Blake3Hasher(const std::uint32_t key[8], std::uint8_t flags) noexcept : flags_(flags) {
  std::memcpy(key_, key, sizeof key_);
  std::memcpy(cv_, key, sizeof cv_);
}

Blake3Hasher Blake3Hasher::keyed(const Blake3Key& key) noexcept {
  std::uint32_t k[8];
  key_words(key.data(), k);
  return Blake3Hasher(k, kKeyedHash);
}

Blake3Hasher Blake3Hasher::derive_key(std::string_view context) noexcept {
  Blake3Hasher ctx(kIv, kDeriveKeyContext);
  ctx.update(ByteView(reinterpret_cast<const std::uint8_t*>(context.data()), context.size()));
  Hash32 context_key = ctx.finalize();
  std::uint32_t k[8];
  key_words(context_key.data(), k);
  return Blake3Hasher(k, kDeriveKeyMaterial);
}

void Blake3Hasher::reset() noexcept {
  std::memcpy(cv_, key_, sizeof cv_);
  chunk_counter_ = 0;
  buf_len_ = 0;
  blocks_compressed_ = 0;
  stack_len_ = 0;
}

// Adds the chaining value of a completed chunk, merging each completed subtree:
// the number of trailing zero bits of total_chunks is the number of merges. A complete
// subtree of 2^k chunks is pushed the same way with the chunk count shifted right by k.
void Blake3Hasher::push_chunk_cv(std::uint32_t cv[8], std::uint64_t total_chunks) noexcept {
  std::uint32_t m[16];
  while ((total_chunks & 1) == 0) {
    --stack_len_;
    parent_block(stack_[stack_len_], cv, m);
    std::memcpy(cv, key_, 32);
    compress_cv(cv, m, 0, kBlockLen, flags_ | kParent);
    total_chunks >>= 1;
  }
  std::memcpy(stack_[stack_len_], cv, 32);
  ++stack_len_;
}

// Closes a full chunk (all 16 blocks absorbed, the last one still in the buffer)
// once more input is known to follow, and starts the next one.
void Blake3Hasher::finish_chunk() noexcept {
  std::uint32_t m[16];
  load_block(buf_, m);
  std::uint32_t flags = flags_ | kChunkEnd | (blocks_compressed_ == 0 ? kChunkStart : 0);
  compress_cv(cv_, m, chunk_counter_, kBlockLen, flags);
  ++chunk_counter_;
  push_chunk_cv(cv_, chunk_counter_);
  std::memcpy(cv_, key_, 32);
  buf_len_ = 0;
  blocks_compressed_ = 0;
}

Blake3Hasher& Blake3Hasher::update(ByteView data) noexcept {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  std::uint32_t m[16];
  while (n > 0) {
    // A full buffer is compressed only when more input follows: the last block of a
    // chunk and of the whole input take other flags.
    if (buf_len_ == kBlockLen) {
      if (blocks_compressed_ == kChunkLen / kBlockLen - 1) {
        finish_chunk();
      } else {
        load_block(buf_, m);
        compress_cv(cv_, m, chunk_counter_, kBlockLen,
                    flags_ | (blocks_compressed_ == 0 ? kChunkStart : 0));
        ++blocks_compressed_;
        buf_len_ = 0;
      }
    }
    // Whole chunks straight from the input, many at once, while more input follows them.
    // Large runs go as the largest complete subtrees the chunk count so far allows (their
    // parents hashed many at once too); pushing a subtree's chaining value with the count
    // in units of its size gives the right merges. A short or unaligned run is hashed in
    // one group and its chunks pushed one by one.
    if (buf_len_ == 0 && blocks_compressed_ == 0 && n > kChunkLen) {
      std::size_t whole = (n - 1) / kChunkLen;
      const bool parallel = whole * kChunkLen >= kBlake3ParallelMinBytes;
      while (whole > 0) {
        std::size_t size = std::bit_floor(whole);
        if (chunk_counter_ != 0) size = std::min<std::uint64_t>(size, chunk_counter_ & (~chunk_counter_ + 1));
        std::uint8_t cvs[kBlake3LeafChunks * 32];
        if (size >= kBlake3SubtreeMinChunks) {
          blake3_subtree_cv(key_, flags_, p, size, chunk_counter_, parallel, cvs);
          chunk_counter_ += size;
          std::uint32_t cv[8];
          for (int w = 0; w < 8; ++w) cv[w] = load32(cvs + 4 * w);
          push_chunk_cv(cv, chunk_counter_ >> std::countr_zero(size));
        } else {
          // Up to the next multiple of the subtree size, from where subtrees go on.
          size = std::min<std::size_t>(whole, kBlake3SubtreeMinChunks - chunk_counter_ % kBlake3SubtreeMinChunks);
          const std::uint8_t* inputs[kBlake3SubtreeMinChunks];
          for (std::size_t i = 0; i < size; ++i) inputs[i] = p + i * kChunkLen;
          blake3_detail::hash_many(
              inputs, size, blake3_detail::ManyJob{key_, chunk_counter_, true, flags_, kChunkStart, kChunkEnd, 16},
              cvs);
          for (std::size_t i = 0; i < size; ++i) {
            std::uint32_t cv[8];
            for (int w = 0; w < 8; ++w) cv[w] = load32(cvs + 32 * i + 4 * w);
            ++chunk_counter_;
            push_chunk_cv(cv, chunk_counter_);
          }
        }
        p += size * kChunkLen;
        n -= size * kChunkLen;
        whole -= size;
      }
    }
    // Whole blocks straight from the input while more input follows them in this chunk.
    if (buf_len_ == 0) {
      while (n > kBlockLen && blocks_compressed_ < kChunkLen / kBlockLen - 1) {
        load_block(p, m);
        compress_cv(cv_, m, chunk_counter_, kBlockLen,
                    flags_ | (blocks_compressed_ == 0 ? kChunkStart : 0));
        ++blocks_compressed_;
        p += kBlockLen;
        n -= kBlockLen;
      }
    }
    std::size_t take = std::min(n, kBlockLen - buf_len_);
    std::memcpy(buf_ + buf_len_, p, take);
    buf_len_ = std::uint8_t(buf_len_ + take);
    p += take;
    n -= take;
  }
  return *this;
}

Blake3Hasher::Output Blake3Hasher::root_output() const noexcept {
  Output out;
  std::memcpy(out.cv, cv_, 32);
  std::uint8_t last[kBlockLen] = {};
  std::memcpy(last, buf_, buf_len_);
  load_block(last, out.block);
  out.counter = chunk_counter_;
  out.block_len = buf_len_;
  out.flags = flags_ | kChunkEnd | (blocks_compressed_ == 0 ? kChunkStart : 0);
  // Fold the pending subtrees from the right.
  for (std::size_t i = stack_len_; i > 0; --i) {
    std::uint32_t right[8];
    out.chaining_value(right);
    parent_block(stack_[i - 1], right, out.block);
    std::memcpy(out.cv, key_, 32);
    out.counter = 0;
    out.block_len = kBlockLen;
    out.flags = flags_ | kParent;
  }
  return out;
}

Hash32 Blake3Hasher::finalize() const noexcept {
  Hash32 out;
  root_output().root_bytes(out);
  return out;
}

void Blake3Hasher::finalize_xof(std::span<std::uint8_t> out) const noexcept {
  root_output().root_bytes(out);
}

Hash32 blake3(ByteView data) noexcept {
  if (data.size() <= kChunkLen) return hash_single_chunk(kIv, 0, data);
  return Blake3Hasher().update(data).finalize();
}

Hash32 blake3_keyed(const Blake3Key& key, ByteView data) noexcept {
  if (data.size() <= kChunkLen) {
    std::uint32_t k[8];
    key_words(key.data(), k);
    return hash_single_chunk(k, kKeyedHash, data);
  }
  return Blake3Hasher::keyed(key).update(data).finalize();
}

Hash32 blake3_derive_key(std::string_view context, ByteView key_material) noexcept {
  return Blake3Hasher::derive_key(context).update(key_material).finalize();
}

void blake3_xof(ByteView data, std::span<std::uint8_t> out) noexcept {
  Blake3Hasher().update(data).finalize_xof(out);
}

}  // namespace velta::crypto
