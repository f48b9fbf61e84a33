#pragma once
// The per-slot step of block production: validator snapshot, leader decision with the
// start-up leader gate, the identity and already-proposed checks, the parent information,
// the consensus gates, and the proposal with its outcome in the node metrics.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "runtime/task.hpp"
#include "startup/production/production_deps.hpp"
#include "util/result.hpp"
#include "vornic/validator_snapshot.hpp"

namespace velta::startup::production {

// What the step keeps between calls (one per production task).
struct ProductionTickState {
  explicit ProductionTickState(const ProductionDeps& d) : deps(d) {}
  ProductionTickState(const ProductionTickState&) = delete;
  ProductionTickState& operator=(const ProductionTickState&) = delete;

  const ProductionDeps& deps;
  // The validator-snapshot subscription, taken on first use.
  std::optional<vornic::ValidatorSnapshotSubscriber> snapshots;
  bool subscribed = false;
  std::uint64_t leader_gate_first_slot = 0;
  std::mutex already_proposed_log_mutex;
  std::set<std::uint64_t> already_proposed_log_throttle;
  std::atomic<std::uint64_t> degraded_blocked_since{0};     // Unix seconds, 0 = not blocked
  std::atomic<std::uint64_t> production_uptime_origin{0};  // Unix seconds, set once
};

// The subscription of the process-wide validator-snapshot channel, creating the channel from
// `validator_set` when it does not exist yet; none without either.
runtime::Task<std::optional<vornic::ValidatorSnapshotSubscriber>> subscribe_production_snapshots(
    const ProductionDeps& deps);

// One slot. The only error is "validator snapshot channel closed".
runtime::Task<Result<void, std::string>> block_production_tick(ProductionTickState& state, std::uint64_t slot,
                                                               bool& already_proposed);

// Inputs of the consensus gates, from the step.
struct ConsensusGateInputs {
  std::uint64_t slot = 0;
  std::span<const genesis::ValidatorInfo> validators;
  std::uint64_t consensus_validator_count = 0;
  std::uint64_t my_consensus_stake = 0;
  std::string my_key_text;
};

// The verdict of the consensus gates: blocked with the joined reasons, and which gates
// objected for the counters.
struct ConsensusGateVerdict {
  bool blocked = false;
  std::string reason;
  std::uint64_t objections = 0;
  bool finalization_lag_objected = false;
  bool parent_attestation_refused = false;
};

runtime::Task<ConsensusGateVerdict> run_consensus_gates(ProductionTickState& state, const ConsensusGateInputs& in);

}  // namespace velta::startup::production
