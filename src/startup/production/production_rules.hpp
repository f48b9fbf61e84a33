#pragma once
// The small rules and process-wide values the block-production loop reads: the skip-reason
// codes it publishes, the settings it reads at each use, the sync-backlog stall test, the
// two-thirds threshold, the checkpoint quorum test, and the peer observations that the rejoin
// guard publishes with the freshness check over them.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "genesis/validator_set.hpp"
#include "vornic/engine/quorum_threshold.hpp"

namespace velta::startup::production {

inline constexpr std::string_view kProductionTarget = "velta_blockchain";

// The code stored in the skip-reason cell of the node metrics.
enum class ProductionSkipReason : std::uint64_t {
  none = 0,
  not_leader = 1,
  sync_gap = 2,
  gating_blocked = 3,
  already_proposed = 4,
  production_error = 5,
  production_timeout = 6,
  consensus_eligibility = 7,
};
inline constexpr std::array<std::string_view, 8> kProductionSkipReasonNames = {
    "none",           "not_leader",       "sync_gap",           "gating_blocked",
    "already_proposed", "production_error", "production_timeout", "consensus_eligibility"};
std::string_view skip_reason_name(ProductionSkipReason reason);
void set_skip_reason(ProductionSkipReason reason);
ProductionSkipReason current_skip_reason();

// An unsigned decimal setting (optional leading "+"); `fallback` when unset or malformed.
std::uint64_t env_u64(const char* name, std::uint64_t fallback);
// As env_u64, but nothing when unset or malformed.
std::optional<std::uint64_t> env_u64_opt(const char* name);

// NODE_TYPE (as util::node_type() reads it: the role start-up fixed, else the variable)
// exactly "validator".
bool node_type_is_validator();
// The node may weigh in on consensus: not in recovery mode and account state trusted.
bool consensus_eligible();
// REQUIRE_PARENT_ATTESTATION: on unless trimmed "0", "no", "off" or "false" in any case.
bool parent_attestation_required();

// ceil(2 * total / 3) without overflow: the engine's quorum threshold.
using vornic::two_thirds_threshold;

// A signed checkpoint confirms a quorum: trusted state, slot and hash set, total not 0,
// signed at least two thirds of total, and on the local canonical chain.
bool checkpoint_quorum_confirmed(bool untrusted, std::uint64_t slot, std::string_view hash, std::uint64_t signed_stake,
                                 std::uint64_t total, bool canonical);

// The sync backlog has not decreased for `stall_secs` (false while there is no backlog or
// stall_secs is 0). The first look at a backlog never seen to decrease starts the count.
bool sync_backlog_stalled(std::uint64_t stall_secs);

// ---- Peer observations (published by the rejoin guard, read by the consensus gates) ----

struct PeerTipObservation {
  std::string hash;
  std::uint64_t slot = 0;
  std::uint64_t finalized_slot = 0;
  std::uint64_t stake = 0;           // agreeing stake
  std::uint64_t observed_stake = 0;
  std::uint64_t observed_at = 0;     // Unix seconds
  std::uint32_t agreeing_peers = 0;
  std::uint32_t observed_peers = 0;
};

struct PeerFinalityObservation {
  std::string hash;
  std::uint64_t slot = 0;
  std::uint64_t stake = 0;
  std::uint64_t observed_stake = 0;
  std::uint64_t observed_at = 0;
  std::uint32_t agreeing_peers = 0;
  std::uint32_t observed_peers = 0;
};

struct SharedTipObservation {
  std::uint64_t peer_stake = 0;
  std::uint64_t observed_at = 0;
  std::uint32_t agreeing_peers = 0;
  std::uint32_t observed_peers = 0;
};

// The three process-wide stores, created empty on first use; readers get copies.
std::optional<PeerTipObservation> peer_tip_observation();
void publish_peer_tip_observation(std::optional<PeerTipObservation> observation);
std::optional<PeerFinalityObservation> peer_finality_observation();
void publish_peer_finality_observation(std::optional<PeerFinalityObservation> observation);
std::optional<SharedTipObservation> shared_tip_observation(std::uint64_t slot, const std::string& hash);
void publish_shared_tip_observation(std::uint64_t slot, const std::string& hash, SharedTipObservation observation);
void clear_peer_observations();

// now - observed_at (0 when negative) <= stale_secs, and observed_at set.
bool observation_fresh(std::uint64_t observed_at, std::uint64_t now, std::uint64_t stale_secs);

// (tip slot, finalized slot) of the observations that are fresh within VELTA_REJOIN_STALE_SECS
// (default 30), name a slot and a hash, and carry two thirds of `validators`' consensus stake;
// 0 for each kind that does not.
std::pair<std::uint64_t, std::uint64_t> fresh_rejoin_observations(std::span<const genesis::ValidatorInfo> validators);
// The same over the process-wide validator snapshot ((0, 0) before one is published).
std::pair<std::uint64_t, std::uint64_t> rejoin_observation();

}  // namespace velta::startup::production
