#pragma once
// Internal to the BLAKE3 vector kernels: one compression chain per lane,
// written once over a small set of vector operations that each instruction-set
// file supplies. Include only from a file compiled for that instruction set,
// inside an anonymous namespace's reach: everything here is instantiated per
// vector type.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crypto/blake3_simd.hpp"

namespace velta::crypto::blake3_detail {

// Message word I of round R, as a constant: nothing of the schedule's type is called at
// run time from a file built for a wider instruction set.
template <int R, int I>
inline constexpr int kLaneWord = kMessageSchedule[R][I];

// V supplies: type T, kLanes, add, xor_, set1, load_u32 (kLanes words), rotr16, rotr12,
// rotr8, rotr7, and load_message(inputs, offset, T m[16]) that puts word w of lane i's
// block at inputs[i] + offset into lane i of m[w].

template <class V, int R>
inline __attribute__((always_inline)) void lanes_round(typename V::T v[16], const typename V::T m[16]) {
#define VELTA_B3L_G(a, b, c, d, i, j)                    \
  v[a] = V::add(V::add(v[a], v[b]), m[kLaneWord<R, i>]); \
  v[d] = V::rotr16(V::xor_(v[d], v[a]));                 \
  v[c] = V::add(v[c], v[d]);                             \
  v[b] = V::rotr12(V::xor_(v[b], v[c]));                 \
  v[a] = V::add(V::add(v[a], v[b]), m[kLaneWord<R, j>]); \
  v[d] = V::rotr8(V::xor_(v[d], v[a]));                  \
  v[c] = V::add(v[c], v[d]);                             \
  v[b] = V::rotr7(V::xor_(v[b], v[c]))
  VELTA_B3L_G(0, 4, 8, 12, 0, 1);
  VELTA_B3L_G(1, 5, 9, 13, 2, 3);
  VELTA_B3L_G(2, 6, 10, 14, 4, 5);
  VELTA_B3L_G(3, 7, 11, 15, 6, 7);
  VELTA_B3L_G(0, 5, 10, 15, 8, 9);
  VELTA_B3L_G(1, 6, 11, 12, 10, 11);
  VELTA_B3L_G(2, 7, 8, 13, 12, 13);
  VELTA_B3L_G(3, 4, 9, 14, 14, 15);
#undef VELTA_B3L_G
}

template <class V>
inline void lanes_hash(const std::uint8_t* const* inputs, const ManyJob& job, std::uint8_t* out) {
  using T = typename V::T;
  constexpr std::size_t W = V::kLanes;
  std::uint32_t lo[W], hi[W];
  for (std::size_t i = 0; i < W; ++i) {
    const std::uint64_t c = job.counter + (job.increment_counter ? i : 0);
    lo[i] = std::uint32_t(c);
    hi[i] = std::uint32_t(c >> 32);
  }
  const T counter_lo = V::load_u32(lo), counter_hi = V::load_u32(hi);
  T h[8];
  for (int j = 0; j < 8; ++j) h[j] = V::set1(job.key[j]);
  for (std::size_t b = 0; b < job.blocks; ++b) {
    std::uint32_t flags = job.flags;
    if (b == 0) flags |= job.flags_start;
    if (b + 1 == job.blocks) flags |= job.flags_end;
    T m[16];
    V::load_message(inputs, b * 64, m);
    T v[16];
    for (int j = 0; j < 8; ++j) v[j] = h[j];
    for (int j = 0; j < 4; ++j) v[8 + j] = V::set1(kIv[j]);
    v[12] = counter_lo;
    v[13] = counter_hi;
    v[14] = V::set1(64);
    v[15] = V::set1(flags);
    lanes_round<V, 0>(v, m);
    lanes_round<V, 1>(v, m);
    lanes_round<V, 2>(v, m);
    lanes_round<V, 3>(v, m);
    lanes_round<V, 4>(v, m);
    lanes_round<V, 5>(v, m);
    lanes_round<V, 6>(v, m);
    for (int j = 0; j < 8; ++j) h[j] = V::xor_(v[j], v[j + 8]);
  }
  // Word j of lane i's chaining value is lane i of h[j]; the words are stored
  // little-endian.
  alignas(64) std::uint32_t words[8][W];
  for (int j = 0; j < 8; ++j) std::memcpy(words[j], &h[j], sizeof words[j]);
  for (std::size_t i = 0; i < W; ++i) {
    for (int j = 0; j < 8; ++j) {
      const std::uint32_t w = words[j][i];
      std::uint8_t* p = out + 32 * i + 4 * j;
      p[0] = std::uint8_t(w);
      p[1] = std::uint8_t(w >> 8);
      p[2] = std::uint8_t(w >> 16);
      p[3] = std::uint8_t(w >> 24);
    }
  }
}

}  // namespace velta::crypto::blake3_detail
