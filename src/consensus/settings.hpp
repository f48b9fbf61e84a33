#pragma once
// Settings of the consensus engine read once from the environment.
#include <cstdint>

namespace velta::consensus {

inline constexpr std::uint64_t kDefaultMaxEpochLead = 2;
inline constexpr std::uint64_t kDefaultMaxEpochLag = 4;

// How far the epoch of a received validator-set message may lie ahead of (lead) or behind
// (lag) the node's own epoch.
struct EpochSkewLimits {
  std::uint64_t lead = kDefaultMaxEpochLead;
  std::uint64_t lag = kDefaultMaxEpochLag;
  bool operator==(const EpochSkewLimits&) const = default;
};

// VORNIC_MAX_EPOCH_LEAD and VORNIC_MAX_EPOCH_LAG as they stand now (unsigned, optional "+", no
// blanks; 0 allowed); unset or invalid values take the defaults 2 and 4.
EpochSkewLimits read_epoch_skew_limits();
// read_epoch_skew_limits on first use, logged once, then kept for the life of the process.
EpochSkewLimits epoch_skew_limits();

}  // namespace velta::consensus
