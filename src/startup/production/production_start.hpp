#pragma once
// Launching block production: the conditions start-up checks, the block-production thread
// with its own two-worker runtime, and the production heartbeat watchdog.
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>

#include "runtime/thread.hpp"
#include "startup/production/production_deps.hpp"

namespace velta::startup::production {

// Whether start-up creates the production thread: not an RPC full node and NODE_TYPE exactly
// "validator". Logs the reason when it does not, and the standby warning when the node is
// not consensus-eligible yet.
bool production_thread_wanted(bool rpc_fullnode);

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

// What start-up calls in its last stage: when wanted, spawns the production thread (named
// "block-production") and, with VELTA_PROD_HEARTBEAT_FATAL_SECS not 0, the watchdog thread
// ("prod-heartbeat-watchdog"). Both are detached. False when nothing was started.
bool launch_block_production(ProductionDeps deps, bool rpc_fullnode);

}  // namespace velta::startup::production
