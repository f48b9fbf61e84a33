#pragma once
// The gates the production loop runs on a slot before the per-slot step: genesis time,
// emergency resync, recovery mode, consensus eligibility, zombie repair, sync gap and stale
// finality. Each lets the slot pass or skips it; none ends the loop.
#include <cstdint>
#include <string>

#include "runtime/task.hpp"
#include "startup/production/production_deps.hpp"

namespace velta::startup::production {

enum class GateVerdict {
  pass,
  skip,            // restart the loop at once
  wait_then_skip,  // wait for the next tick, then restart
};

GateVerdict genesis_gate();
runtime::Task<GateVerdict> emergency_resync_gate(const ProductionDeps& deps, std::uint64_t used_slot);
GateVerdict recovery_mode_gate(std::uint64_t used_slot, std::uint64_t iteration);
GateVerdict consensus_eligibility_gate(std::uint64_t used_slot, std::uint64_t iteration);
// Never skips: restores the latest block hash or builds genesis for a headless chain.
runtime::Task<void> zombie_repair_gate(const ProductionDeps& deps);
// The sync-gap gate, the effective latest slot and the stale-finality gate.
runtime::Task<GateVerdict> sync_gap_gates(const ProductionDeps& deps, std::uint64_t used_slot);

// Process-wide state of the stale-finality gate (tests reset it).
void reset_stale_finality_state();

}  // namespace velta::startup::production
