#pragma once
// Internal to the BLAKE3 code: the compression of many inputs at once, one
// input per vector lane, and the choice of instruction set at run time.
#include <array>
#include <cstddef>
#include <cstdint>

namespace velta::crypto::blake3_detail {

// Word order of the message in each of the seven rounds: round r reads the
// block permuted r times by the fixed permutation.
constexpr std::array<std::array<std::uint8_t, 16>, 7> make_message_schedule() {
  constexpr std::uint8_t perm[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
  std::array<std::array<std::uint8_t, 16>, 7> s{};
  for (std::uint8_t i = 0; i < 16; ++i) s[0][i] = i;
  for (int r = 1; r < 7; ++r)
    for (int i = 0; i < 16; ++i) s[r][i] = s[r - 1][perm[i]];
  return s;
}
inline constexpr auto kMessageSchedule = make_message_schedule();

inline constexpr std::uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// What every input of one call shares: each input is `blocks` whole 64-byte
// blocks compressed in a chain from `key`; input i uses counter + i when
// increment_counter is set (chunks), else counter (parents). flags_start and
// flags_end are added to the first and last block's flags.
struct ManyJob {
  const std::uint32_t* key;
  std::uint64_t counter;
  bool increment_counter;
  std::uint8_t flags;
  std::uint8_t flags_start;
  std::uint8_t flags_end;
  std::size_t blocks;
};

enum class Blake3Isa : std::uint8_t { kPortable, kSse41, kAvx2, kAvx512 };

// The widest instruction set the processor offers.
Blake3Isa blake3_detected_isa() noexcept;
// The one in use: the detected one unless limited.
Blake3Isa blake3_active_isa() noexcept;
// Uses at most `most` from now on (tests force each path this way); returns the
// one in use, which is lower when the processor lacks `most`.
Blake3Isa blake3_limit_isa(Blake3Isa most) noexcept;

// Chaining values of n inputs, 32 bytes each to out in input order, through the
// widest kernels in use.
void hash_many(const std::uint8_t* const* inputs, std::size_t n, const ManyJob& job, std::uint8_t* out) noexcept;

// Each kernel takes exactly its lane count of inputs and writes one 32-byte
// chaining value per input to out, in input order.
inline constexpr std::size_t kSse41Lanes = 4;
inline constexpr std::size_t kAvx2Lanes = 8;
inline constexpr std::size_t kAvx512Lanes = 16;
void hash_lanes_sse41(const std::uint8_t* const* inputs, const ManyJob& job, std::uint8_t* out) noexcept;
void hash_lanes_avx2(const std::uint8_t* const* inputs, const ManyJob& job, std::uint8_t* out) noexcept;
void hash_lanes_avx512(const std::uint8_t* const* inputs, const ManyJob& job, std::uint8_t* out) noexcept;

}  // namespace velta::crypto::blake3_detail
