#pragma once
// Launching block production: the conditions start-up checks, the block-production thread
// with its own two-worker runtime, and the production heartbeat watchdog.
#include <cstdint>
#include <functional>
#include <string>
#include <memory>
#include <optional>
#include <stop_token>

#include "runtime/task.hpp"
#include "runtime/thread.hpp"
#include "startup/production/production_deps.hpp"
#include "vornic/validator_snapshot.hpp"

namespace velta::startup::production {

// Whether start-up creates the production thread: not an RPC full node and NODE_TYPE exactly
// "validator". Logs the reason when it does not, and the standby warning when the node is
// not consensus-eligible yet.
bool production_thread_wanted(bool rpc_fullnode);

// The turbo-finality registry line over the latest published validator snapshot (none: 0
// validators, total 0): the validators of at least the minimum stake, the snapshot's total,
// and the number below it. The BLS registry itself follows with the turbo-finality engine.
struct TurboRegistryCounts {
  std::size_t validators = 0;
  std::uint64_t total_stake = 0;
  std::size_t ineligible = 0;
  bool operator==(const TurboRegistryCounts&) const = default;
};
TurboRegistryCounts log_turbo_finality_registry(const vornic::ValidatorSnapshot* snapshot);
// Over the process-wide snapshot.
TurboRegistryCounts log_turbo_finality_registry();
// Creates the turbo-finality engine, registers every validator of the snapshot with at least
// the minimum stake (its BLS key derived from its id), then logs as above.
runtime::Task<TurboRegistryCounts> build_turbo_finality_registry(vornic::SharedValidatorSnapshot snapshot);
runtime::Task<TurboRegistryCounts> build_turbo_finality_registry();

// The node-type gate of start-up: production_thread_wanted with `disable_consensus`, and on
// the validator path the two lines that open the start-up chain sync. True: the validator path
// (chain sync, slot sync, launch_block_production); false: straight to the closing line.
bool node_type_gate(bool disable_consensus);

// Runs the production task on a new runtime of 2 workers named "block-prod-worker" until
// `stop` is requested (the node never requests it); a runtime that cannot be built ends the
// process through the fatal-exit path ("Block Production", code 1).
void block_production_thread_main(ProductionDeps deps, std::stop_token stop = {});

// One check of the watchdog: the fatal detail when the heartbeat is stale beyond both
// limits, else nothing. Skipped (nothing) in recovery mode or before the first heartbeat.
struct HeartbeatSample {
  std::uint64_t heartbeat_slot = 0;
  std::uint64_t heartbeat_time = 0;  // Unix seconds, 0 = none yet
  std::uint64_t now = 0;             // Unix seconds
  std::optional<std::uint64_t> wall_slot;
  bool recovery_mode = false;
};
std::optional<std::string> heartbeat_stale_detail(const HeartbeatSample& sample, std::uint64_t fatal_secs,
                                                  std::uint64_t fatal_slot_lag);
// The sample of the process-wide heartbeat now.
HeartbeatSample current_heartbeat_sample();
// One check on `sample`: a stale heartbeat ends the process ("Production Heartbeat", code 91).
void heartbeat_watchdog_check(const HeartbeatSample& sample, std::uint64_t fatal_secs, std::uint64_t fatal_slot_lag);

// The watchdog body: every 15 s a check; a stale heartbeat ends the process ("Production
// Heartbeat", code 91). Returns when `stop` is requested.
void heartbeat_watchdog_main(std::uint64_t fatal_secs, std::uint64_t fatal_slot_lag, std::stop_token stop = {});

// The watchdog loop with its clock handed in: `sleep_period` sleeps one period (false: stop),
// then `sample` is checked.
void heartbeat_watchdog_loop(std::uint64_t fatal_secs, std::uint64_t fatal_slot_lag,
                             const std::function<bool()>& sleep_period, const std::function<HeartbeatSample()>& sample);

// The watchdog's settings: VELTA_PROD_HEARTBEAT_FATAL_SECS (default 120; 0 = no watchdog) and
// VELTA_PROD_HEARTBEAT_FATAL_SLOT_LAG (default 256), unsigned decimal, else the default.
struct HeartbeatLimits {
  std::uint64_t fatal_secs = 120;
  std::uint64_t fatal_slot_lag = 256;
  static HeartbeatLimits from_env();
};
// The watchdog thread is started for a node with consensus on, NODE_TYPE "validator" and an
// age limit above 0.
bool heartbeat_watchdog_wanted(bool disable_consensus, const HeartbeatLimits& limits);

// The consensus tasks started beside the production thread (each returns at once; an empty
// function starts nothing).
struct ConsensusTaskSpawns {
  std::function<void()> bft_finalization_loop;
  std::function<void()> smart_finalizer;
};

// Launch on the validator path of node_type_gate: the production thread ("block-production"),
// the watchdog thread ("prod-heartbeat-watchdog") when heartbeat_watchdog_wanted, then the BFT
// finalization loop and the smart finalizer. Threads are detached.
void launch_block_production(ProductionDeps deps, bool disable_consensus, const ConsensusTaskSpawns& tasks);

// The closing line every node type reaches: "Node is running successfully!".
void log_node_running();

}  // namespace velta::startup::production
