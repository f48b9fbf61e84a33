// BLAKE3 compression of sixteen inputs at once with AVX-512 (F and VL). This
// file alone is compiled with those extensions and runs only after the
// processor reported them.
#include <immintrin.h>

#include "crypto/blake3_lanes.hpp"

namespace velta::crypto::blake3_detail {
namespace {

struct Avx512Vec {
  using T = __m512i;
  static constexpr std::size_t kLanes = kAvx512Lanes;
  static T add(T a, T b) { return _mm512_add_epi32(a, b); }
  static T xor_(T a, T b) { return _mm512_xor_si512(a, b); }
  static T set1(std::uint32_t x) { return _mm512_set1_epi32(int(x)); }
  static T load_u32(const std::uint32_t* p) { return _mm512_loadu_si512(p); }
  static T rotr16(T x) { return _mm512_ror_epi32(x, 16); }
  static T rotr12(T x) { return _mm512_ror_epi32(x, 12); }
  static T rotr8(T x) { return _mm512_ror_epi32(x, 8); }
  static T rotr7(T x) { return _mm512_ror_epi32(x, 7); }

  // Rows are lanes on entry, columns on return: 4x4 transposes of words inside
  // each 128-bit quarter, then a 4x4 transpose of the quarters.
  static void transpose16(T r[16]) {
    T a[16], b[16];
    for (int p = 0; p < 8; ++p) {
      a[2 * p] = _mm512_unpacklo_epi32(r[2 * p], r[2 * p + 1]);
      a[2 * p + 1] = _mm512_unpackhi_epi32(r[2 * p], r[2 * p + 1]);
    }
    // b[4g + c] holds, in quarter q, column 4q + c of rows 4g .. 4g + 3.
    for (int g = 0; g < 4; ++g) {
      b[4 * g + 0] = _mm512_unpacklo_epi64(a[4 * g + 0], a[4 * g + 2]);
      b[4 * g + 1] = _mm512_unpackhi_epi64(a[4 * g + 0], a[4 * g + 2]);
      b[4 * g + 2] = _mm512_unpacklo_epi64(a[4 * g + 1], a[4 * g + 3]);
      b[4 * g + 3] = _mm512_unpackhi_epi64(a[4 * g + 1], a[4 * g + 3]);
    }
    for (int c = 0; c < 4; ++c) {
      const T p0 = _mm512_shuffle_i32x4(b[c], b[4 + c], 0x44);
      const T p1 = _mm512_shuffle_i32x4(b[c], b[4 + c], 0xEE);
      const T p2 = _mm512_shuffle_i32x4(b[8 + c], b[12 + c], 0x44);
      const T p3 = _mm512_shuffle_i32x4(b[8 + c], b[12 + c], 0xEE);
      r[c] = _mm512_shuffle_i32x4(p0, p2, 0x88);
      r[4 + c] = _mm512_shuffle_i32x4(p0, p2, 0xDD);
      r[8 + c] = _mm512_shuffle_i32x4(p1, p3, 0x88);
      r[12 + c] = _mm512_shuffle_i32x4(p1, p3, 0xDD);
    }
  }
  static void load_message(const std::uint8_t* const* in, std::size_t off, T m[16]) {
    for (int i = 0; i < 16; ++i) m[i] = _mm512_loadu_si512(in[i] + off);
    transpose16(m);
  }
};

}  // namespace

void hash_lanes_avx512(const std::uint8_t* const* inputs, const ManyJob& job, std::uint8_t* out) noexcept {
  lanes_hash<Avx512Vec>(inputs, job, out);
}

}  // namespace velta::crypto::blake3_detail
