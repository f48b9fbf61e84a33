#pragma once
// Shared fixtures of the consensus tests: hash texts from numbers, validator ids from a byte.
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "consensus/keys.hpp"

namespace velta::consensus::testing {

// 64 lowercase hexadecimal characters spelling `n`.
inline std::string hx(std::uint64_t n) { return fmt::format("{:064x}", n); }
inline const std::string kGenesis = hx(0xfeed);

inline ValidatorId vid(std::uint8_t b) {
  ValidatorId id;
  id.fill(b);
  return id;
}

}  // namespace velta::consensus::testing
