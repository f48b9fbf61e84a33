#pragma once
// The consensus configuration fingerprint (compared at the peer handshake), its report for
// the node status, the settings and safety switches that enter it, and small time and path
// helpers of the slot driver. Settings are read from the environment at every call, except
// the recovery-mode switch (once per process).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/bytes.hpp"

namespace velta::node {
struct NodeConfig;
}

namespace velta::vornic {

inline constexpr std::uint64_t kNeverActivationSlot = UINT64_MAX;

// The eleven safety switches in fingerprint order (each "1", or on/yes/true in any case).
inline constexpr std::string_view kConsensusSafetySwitches[] = {
    "VELTA_ALLOW_UNSCHEDULED_LEADER",   "VELTA_ALLOW_HEADER_ONLY_VOTES",       "VELTA_DISABLE_LEADER_GUARD",
    "VELTA_DISABLE_SLOT_DRIFT_GATE",    "VELTA_ENABLE_FAST_SLOTS",             "VELTA_ENABLE_SOFT_VOTE_VERIFY",
    "VELTA_TRUST_PEER_FINALITY",        "VELTA_AUTO_RESET_STALE_FINALITY",     "VELTA_ENABLE_LEADER_LAG_GUARD",
    "VELTA_ALLOW_STUCK_BACKLOG_PRODUCTION", "ALLOW_DEGRADED_PRODUCTION",
};
static_assert(std::size(kConsensusSafetySwitches) == 11);

// VELTA_REQUIRE_SLOT_VRF_FROM_SLOT (trimmed): never when unset or invalid.
std::uint64_t slot_vrf_activation_slot();
// VELTA_EVM_ACTIVATION_SLOT (trimmed): else 0 with VELTA_EVM_FULL on, else never.
std::uint64_t evm_activation_slot();
// The network's EVM chain id (netparams::evm_chain_id: a network constant).
std::uint64_t evm_chain_id();
// COMMITTEE_MAX_VALIDATORS (trimmed): 200 when unset, invalid or 0.
std::uint64_t committee_max_validators();
// MAX_FINALIZATION_LAG (not trimmed): 512 when unset, invalid or 0.
std::uint64_t max_finalization_lag();
// REQUIRE_PARENT_ATTESTATION: on unless "0", "no", "off" or "false" in any case.
bool require_parent_attestation();

// The 32-byte fingerprint of the consensus rules this node runs, for the loaded configuration.
Hash32 consensus_config_fingerprint(std::uint16_t protocol_version, const Hash32& genesis_hash);
Hash32 consensus_config_fingerprint(std::uint16_t protocol_version, const Hash32& genesis_hash,
                                    const node::NodeConfig& config);
// The report of the same settings as a JSON object (keys in ascending order). A hash text
// that is no hexadecimal or shorter than 32 bytes stands as 32 zero bytes; a longer one is cut.
std::string consensus_config_report(std::uint16_t protocol_version, std::string_view genesis_hash_hex);

// "{VELTA_DATA_DIR or ./data}/validator_{node public key}/snapshots".
std::string validator_snapshots_dir();
// Unix time in milliseconds; 0 before the epoch.
std::uint64_t unix_time_ms();
// True at most once per five seconds across the process.
bool five_second_gate();

}  // namespace velta::vornic
