#pragma once
// The stake thresholds of finality, apart from the engine so that any layer may use them.
#include <cstdint>

namespace velta::vornic {

// floor((2 * total + 2) / 3) with a 128-bit intermediate: the smallest stake not below two
// thirds of `total` (1 -> 1, 3 -> 2, 4 -> 3, 100 -> 67).
constexpr std::uint64_t two_thirds_threshold(std::uint64_t total) {
  return static_cast<std::uint64_t>((static_cast<unsigned __int128>(total) * 2 + 2) / 3);
}
// False for a total of 0; otherwise stake >= two_thirds_threshold(total).
constexpr bool has_two_thirds(std::uint64_t stake, std::uint64_t total) {
  return total != 0 && stake >= two_thirds_threshold(total);
}
// Strictly more than 80 %: 5 * best > 4 * total, without overflow.
constexpr bool is_fast_track(std::uint64_t best, std::uint64_t total) {
  return static_cast<unsigned __int128>(best) * 5 > static_cast<unsigned __int128>(total) * 4;
}

static_assert(two_thirds_threshold(100) == 67 && two_thirds_threshold(3) == 2 && two_thirds_threshold(1) == 1);
static_assert(!is_fast_track(80, 100) && is_fast_track(81, 100));

}  // namespace velta::vornic
