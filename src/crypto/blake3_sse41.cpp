// BLAKE3 compression of four inputs at once with SSE4.1. This file alone is
// compiled with -msse4.1 and runs only after the processor reported the
// extension.
#include <immintrin.h>

#include "crypto/blake3_lanes.hpp"

namespace velta::crypto::blake3_detail {
namespace {

struct Sse41Vec {
  using T = __m128i;
  static constexpr std::size_t kLanes = kSse41Lanes;
  static T add(T a, T b) { return _mm_add_epi32(a, b); }
  static T xor_(T a, T b) { return _mm_xor_si128(a, b); }
  static T set1(std::uint32_t x) { return _mm_set1_epi32(int(x)); }
  static T load_u32(const std::uint32_t* p) { return _mm_loadu_si128(reinterpret_cast<const T*>(p)); }
  static T rotr16(T x) {
    return _mm_shuffle_epi8(x, _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
  }
  static T rotr8(T x) {
    return _mm_shuffle_epi8(x, _mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
  }
  static T rotr12(T x) { return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20)); }
  static T rotr7(T x) { return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25)); }

  // Rows are lanes on entry, columns on return.
  static void transpose4(T& r0, T& r1, T& r2, T& r3) {
    const T t0 = _mm_unpacklo_epi32(r0, r1), t1 = _mm_unpacklo_epi32(r2, r3);
    const T t2 = _mm_unpackhi_epi32(r0, r1), t3 = _mm_unpackhi_epi32(r2, r3);
    r0 = _mm_unpacklo_epi64(t0, t1);
    r1 = _mm_unpackhi_epi64(t0, t1);
    r2 = _mm_unpacklo_epi64(t2, t3);
    r3 = _mm_unpackhi_epi64(t2, t3);
  }
  static void load_message(const std::uint8_t* const* in, std::size_t off, T m[16]) {
    for (int g = 0; g < 4; ++g) {
      T* r = m + 4 * g;
      for (int i = 0; i < 4; ++i) r[i] = _mm_loadu_si128(reinterpret_cast<const T*>(in[i] + off + 16 * g));
      transpose4(r[0], r[1], r[2], r[3]);
    }
  }
};

}  // namespace

void hash_lanes_sse41(const std::uint8_t* const* inputs, const ManyJob& job, std::uint8_t* out) noexcept {
  lanes_hash<Sse41Vec>(inputs, job, out);
}

}  // namespace velta::crypto::blake3_detail
