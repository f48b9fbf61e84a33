// BLAKE3 compression of eight inputs at once with AVX2. This file alone is
// compiled with -mavx2 and runs only after the processor reported the
// extension.
#include <immintrin.h>

#include "crypto/blake3_lanes.hpp"

namespace velta::crypto::blake3_detail {
namespace {

struct Avx2Vec {
  using T = __m256i;
  static constexpr std::size_t kLanes = kAvx2Lanes;
  static T add(T a, T b) { return _mm256_add_epi32(a, b); }
  static T xor_(T a, T b) { return _mm256_xor_si256(a, b); }
  static T set1(std::uint32_t x) { return _mm256_set1_epi32(int(x)); }
  static T load_u32(const std::uint32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const T*>(p)); }
  static T rotr16(T x) {
    return _mm256_shuffle_epi8(x, _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6,
                                                   7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
  }
  static T rotr8(T x) {
    return _mm256_shuffle_epi8(x, _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12, 1, 2, 3, 0, 5,
                                                   6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
  }
  static T rotr12(T x) { return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20)); }
  static T rotr7(T x) { return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25)); }

  // Rows are lanes on entry, columns on return: 4x4 transposes inside each
  // 128-bit half, then the halves exchanged.
  static void transpose8(T r[8]) {
    T a[8], b[8];
    for (int p = 0; p < 4; ++p) {
      a[2 * p] = _mm256_unpacklo_epi32(r[2 * p], r[2 * p + 1]);
      a[2 * p + 1] = _mm256_unpackhi_epi32(r[2 * p], r[2 * p + 1]);
    }
    for (int q = 0; q < 2; ++q) {
      b[4 * q + 0] = _mm256_unpacklo_epi64(a[4 * q + 0], a[4 * q + 2]);
      b[4 * q + 1] = _mm256_unpackhi_epi64(a[4 * q + 0], a[4 * q + 2]);
      b[4 * q + 2] = _mm256_unpacklo_epi64(a[4 * q + 1], a[4 * q + 3]);
      b[4 * q + 3] = _mm256_unpackhi_epi64(a[4 * q + 1], a[4 * q + 3]);
    }
    for (int c = 0; c < 4; ++c) {
      r[c] = _mm256_permute2x128_si256(b[c], b[4 + c], 0x20);
      r[4 + c] = _mm256_permute2x128_si256(b[c], b[4 + c], 0x31);
    }
  }
  static void load_message(const std::uint8_t* const* in, std::size_t off, T m[16]) {
    for (int g = 0; g < 2; ++g) {
      T* r = m + 8 * g;
      for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_si256(reinterpret_cast<const T*>(in[i] + off + 32 * g));
      transpose8(r);
    }
  }
};

}  // namespace

void hash_lanes_avx2(const std::uint8_t* const* inputs, const ManyJob& job, std::uint8_t* out) noexcept {
  lanes_hash<Avx2Vec>(inputs, job, out);
}

}  // namespace velta::crypto::blake3_detail
