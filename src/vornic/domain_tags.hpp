#pragma once
// Domain tags of the consensus hashes: fixed for the chain, every node uses the same bytes
// (changing a leader tag changes who leads).
#include <string_view>

namespace velta::vornic {

// Opens the consensus configuration fingerprint (followed by the cluster identifier).
inline constexpr std::string_view kConsensusConfigFingerprintTag = "VELTA_CONSENSUS_CONFIG_FP_V001";
static_assert(kConsensusConfigFingerprintTag.size() == 30);

// Opens the digest of the stake-weighted draw of one leader window.
inline constexpr std::string_view kLeaderDrawDomainTag = "VELTA_STAKE_WEIGHTED_LEADER_WINDOWS_V1";
static_assert(kLeaderDrawDomainTag.size() == 38);

// Opens the digest of each slot's draw in an epoch leader schedule.
inline constexpr std::string_view kLeaderScheduleDomainTag = "VELTA_LEADER_SCHEDULE_V1";
static_assert(kLeaderScheduleDomainTag.size() == 24);

}  // namespace velta::vornic
