#pragma once
// Domain tags of the consensus hashes: fixed for the chain, every node uses the same bytes.
#include <string_view>

namespace velta::vornic {

// Opens the consensus configuration fingerprint (followed by the cluster identifier).
inline constexpr std::string_view kConsensusConfigFingerprintTag = "VELTA_CONSENSUS_CONFIG_FP_V001";
static_assert(kConsensusConfigFingerprintTag.size() == 30);

}  // namespace velta::vornic
