#pragma once
// One finalization pass (try_finalize): the candidate slots of vote_pool, the start prune, the
// stake denominator, the convergence hook and the own-vote extension, then each candidate in
// ascending order under a 500 ms budget (quorum, block presence or ghost handling, publication),
// the publication tail and the end collection. One pass at a time in the whole process.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "runtime/task.hpp"
#include "util/result.hpp"
#include "vornic/engine/bft_engine.hpp"
#include "vornic/engine/ghost_repair.hpp"
#include "vornic/engine/quorum.hpp"
#include "vornic/engine/quorum_block_presence.hpp"
#include "vornic/engine/vote_tasks.hpp"

namespace velta::vornic {

inline constexpr std::size_t FINALIZE_MAX_CANDIDATES = 256;
inline constexpr std::uint64_t FINALIZE_STUCK_ROUNDS = 10;
inline constexpr std::uint64_t FINALIZE_PRUNE_WINDOW_SLOTS = 4'096;
inline constexpr std::uint64_t FINALIZED_WINDOW_SLOTS = 4'096;
inline constexpr auto FINALIZE_SLOT_BUDGET = std::chrono::milliseconds(500);

// Process-wide pass state: the in-progress flag, the finalized slot the last pass started with,
// and the number of passes in a row that started at the same non-zero finalized slot.
std::atomic<std::uint8_t>& finalize_in_progress();
std::atomic<std::uint64_t>& finalize_last_seen_finalized();
std::atomic<std::uint64_t>& finalize_stuck_rounds();

// The candidates of a pass: the distinct slots in (finalized_before, current_slot], ascending;
// beyond 256 the 128 lowest and the 128 highest.
std::vector<std::uint64_t> finalization_candidates(const VotePool& pool, std::uint64_t finalized_before,
                                                   std::uint64_t current_slot);
// 1 when the whole pool holds votes of fewer than two validators, else 2.
std::size_t finalization_min_voters(const VotePool& pool);
// The prune point: the finalized slot; with none, 4,096 below the slot clock (0: no prune).
std::uint64_t finalization_prune_below(std::uint64_t finalized_before, std::uint64_t current_slot);

// What a pass reaches; empty members use the node's own.
struct FinalizationPassServices {
  std::function<runtime::Task<std::optional<StakeDenominator>>(VornicBft&)> denominator;
  QuorumGate gate;
  QuorumBlockStore store;
  GhostRepairServices ghost;
  // The extension's vote send; none: the process gossip network.
  std::optional<VoteBroadcast> extension_broadcast;
  GossipBroadcast finalized_broadcast;
};

// One pass. Always succeeds (an error text is reserved for the caller's log line); a second
// pass started while one runs returns at once. The caller holds the BFT read lock: nothing here
// takes it again.
runtime::Task<Status> try_finalize(VornicBft& engine, const FinalizationPassServices& services = {});

}  // namespace velta::vornic
