#include "consensus/settings.hpp"

#include "util/env.hpp"
#include "util/log.hpp"

namespace velta::consensus {

EpochSkewLimits read_epoch_skew_limits() {
  return EpochSkewLimits{util::env_unsigned<std::uint64_t>("VORNIC_MAX_EPOCH_LEAD", kDefaultMaxEpochLead),
                         util::env_unsigned<std::uint64_t>("VORNIC_MAX_EPOCH_LAG", kDefaultMaxEpochLag)};
}

EpochSkewLimits epoch_skew_limits() {
  static const EpochSkewLimits limits = [] {
    EpochSkewLimits read = read_epoch_skew_limits();
    VLOG_INFO("velta_blockchain::vornic", "[VORNIC CONFIG] Epoch skew limits: lead={} lag={}", read.lead, read.lag);
    return read;
  }();
  return limits;
}

}  // namespace velta::consensus
