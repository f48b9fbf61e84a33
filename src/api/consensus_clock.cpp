#include "api/consensus_clock.hpp"

#include <nlohmann/json.hpp>

#include "blockchain/temporal_anchor_rules.hpp"
#include "genesis/genesis_hash.hpp"
#include "node/config_cache.hpp"
#include "staking/min_stake.hpp"
#include "util/set_once.hpp"
#include "vornic/vote_utils.hpp"

namespace velta::api {
namespace {

util::SetOnce<ConsensusClockReporter>& consensus_clock_reporter_cell() {
  static util::SetOnce<ConsensusClockReporter> cell{"consensus clock reporter"};
  return cell;
}

// The report with the figures this node keeps; the slot driver's figures null.
nlohmann::json kept_consensus_clock_report(std::uint16_t protocol_version) {
  const node::NodeConfig& config = node::config_or_default();
  const std::string dir = genesis::consensus_dir(config);
  const bool dynamic_validators = !config.validator_discovery || config.validator_discovery->allow_dynamic_validators;
  return nlohmann::json{
      {"allow_dynamic_validators", dynamic_validators},
      {"block_signature_scheme", 3},
      {"committee_max_validators", nullptr},
      {"config_fingerprint_hash", nullptr},
      {"config_fingerprint_path", dir + "/config_fingerprint.txt"},
      {"consensus_base_signature_fee", 5000},
      {"consensus_price_per_compute_unit", 1},
      {"contract_transaction_envelope", 3},
      {"evm_activation_slot", nullptr},
      {"evm_chain_id", nullptr},
      {"finality_checkpoint_path", dir + "/finalized_checkpoint.json"},
      {"finality_inactivity_leak", 1},
      {"genesis_hash_path", dir + "/genesis_hash.txt"},
      {"genesis_header_path", dir + "/genesis.header"},
      {"genesis_time_unix", nullptr},
      {"legacy_vote_switches_in_production", 1},
      {"max_block_cu", 480000000},
      {"max_canonical_block_bytes", 524288},
      {"max_canonical_tx_bytes", 393216},
      {"max_future_slot_drift", 600},
      {"max_local_production_future_slot_drift", 10},
      {"max_tx_cu", 4000000},
      {"min_validator_stake", staking::min_validator_stake()},
      {"min_vdf_iterations", blockchain::min_vdf_iterations()},
      {"persisted_slot", nullptr},
      {"protocol_version", protocol_version},
      {"published_leader_schedule_from_slot", nullptr},
      {"rr_slots_per_leader", nullptr},
      {"slot_duration_ms", nullptr},
      {"slot_state_path", dir + "/slot_state.txt"},
      {"slot_vrf_activation_slot", nullptr},
      {"slot_zero_unix_ms", nullptr},
      {"slots_per_epoch", 172800},
      {"snapshot_format", 5},
      {"stake_weighted_leader_from_slot", nullptr},
      {"state_root_hard_reject", 1},
      {"strict_signature_envelopes_from_slot", vornic::strict_signature_envelopes_from_slot()},
      {"temporal_anchor_activation_slot", blockchain::temporal_anchor_activation_slot()},
      {"ticks_per_slot", 16},
      {"vote_signature_scheme", 2},
      {"wall_clock_slot", nullptr},
  };
}

}  // namespace

bool set_consensus_clock_reporter(ConsensusClockReporter reporter) {
  return consensus_clock_reporter_cell().set(std::move(reporter));
}

nlohmann::json consensus_clock_report(std::uint16_t protocol_version, const std::string& genesis_hash) {
  if (const ConsensusClockReporter* reporter = consensus_clock_reporter_cell().get(); reporter && *reporter) {
    return (*reporter)(protocol_version, genesis_hash);
  }
  return kept_consensus_clock_report(protocol_version);
}

}  // namespace velta::api
