#pragma once
// The engine's heartbeat for votes and finality: every 200 ms a vote sweep over the proposals
// above the finalized slot, then one finalization attempt, under the engine read lock.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "runtime/task.hpp"
#include "vornic/engine/bft_engine.hpp"
#include "vornic/engine/finalization_pass.hpp"

namespace velta::vornic {

inline constexpr auto VOTE_SWEEP_PERIOD = std::chrono::milliseconds(200);
inline constexpr std::string_view kVoteSweepThrottleTag = "vornic_vote_sweep";
inline constexpr auto VOTE_SWEEP_LINE_INTERVAL = std::chrono::seconds(5);

// What a sweep pass reaches; empty members use the node's own.
struct VoteSweepServices {
  // The vote decision for (hash, slot); vote_decision by default.
  std::function<runtime::Task<void>(VornicBft&, std::string, std::uint64_t)> decide;
  FinalizationPassServices pass;
};

// The slots above `finalized` without an own vote, each with one proposal hash: the engine's
// proposals first, then PROPOSED_BLOCKS when its lock is free right now. Empty hashes never count.
runtime::Task<std::map<std::uint64_t, std::string>> vote_sweep_candidates(VornicBft& engine, std::uint64_t finalized);

// One pass on the held engine: the decisions, lowest slot first, then try_finalize.
runtime::Task<void> vote_sweep_pass(VornicBft& engine, const VoteSweepServices& services = {});

// Runs for the life of the process: sleeps 200 ms, then one pass under the BFT read lock.
runtime::Task<void> bft_finalization_loop(EngineHandle engine);

}  // namespace velta::vornic
