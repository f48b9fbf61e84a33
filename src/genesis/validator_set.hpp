#pragma once
// The validator set as nodes exchange it: its validator records, their total stake and the
// epoch.
#include <cstdint>
#include <vector>

#include "genesis/genesis_records.hpp"

namespace velta::genesis {

struct ValidatorSet {
  std::vector<ValidatorInfo> validators;
  std::uint64_t total_stake = 0;
  std::uint64_t epoch = 0;

  bool operator==(const ValidatorSet&) const = default;
};

}  // namespace velta::genesis
