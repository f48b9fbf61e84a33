#pragma once
// Domain-separation tags of the leader rules. Every node of a chain uses the same values:
// changing one changes who leads.
#include <string_view>

namespace velta::vornic {

// Opens the digest of the stake-weighted draw of one leader window.
inline constexpr std::string_view kLeaderDrawDomainTag = "VELTA_STAKE_WEIGHTED_LEADER_WINDOWS_V1";
static_assert(kLeaderDrawDomainTag.size() == 38);

// Opens the digest of each slot's draw in an epoch leader schedule.
inline constexpr std::string_view kLeaderScheduleDomainTag = "VELTA_LEADER_SCHEDULE_V1";
static_assert(kLeaderScheduleDomainTag.size() == 24);

}  // namespace velta::vornic
