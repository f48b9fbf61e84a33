#pragma once
// The node's own vote for one slot, started by the per-slot BFT task (with the proposal it
// found) and by the proposal-header handlers (without one, under a 5 s time-out). The front
// holds the gates, the duplicate check, the validator snapshot, the roster and the leader;
// the leader path casts the vote on the node's own block when block production has not.
// Several runs for one slot may overlap; the node still casts at most one vote per slot.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "blockchain/block.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"
#include "vornic/engine/bft_engine.hpp"
#include "vornic/engine/vote_tasks.hpp"
#include "vornic/leader.hpp"
#include "vornic/validator_snapshot.hpp"

namespace velta::vornic {

inline constexpr auto AUTO_VOTE_VALIDATOR_SET_TIMEOUT = std::chrono::seconds(1);
inline constexpr int LEADER_PROPOSAL_ATTEMPTS = 4;
inline constexpr auto LEADER_PROPOSAL_RETRY_PAUSE = std::chrono::milliseconds(100);

// What a run reaches; empty members use the node's own.
struct AutoVoteServices {
  std::function<bool()> node_may_vote;
  std::function<runtime::Task<std::uint64_t>(VornicBft&)> local_vote_stake;
  std::function<SharedValidatorSnapshot()> published_snapshot;
  // Whether the proposal's exact body is ready for a vote (slot, hash text); reverify_live_vote
  // by default.
  std::function<runtime::Task<bool>(VornicBft&, std::uint64_t, std::string)> vote_ready;
  // The leader vote's send; none: own_vote_broadcast().
  std::optional<VoteBroadcast> broadcast;
  // The follower's pre-vote execution check of the block on its parent (none when the chain
  // does not hold it): the resulting state root, or the error text. Empty: a dry run of the
  // block's transactions over the engine's database and the chain state, which writes nothing.
  std::function<runtime::Task<Result<std::string>>(VornicBft&, blockchain::Block, std::optional<blockchain::Block>)>
      soft_verify;
  // Starts the full-body fetches of a header-only proposal (hash text, slot). Empty: the gossip
  // BlockRequest and, unless switched off or too far behind, the HTTP body pull, both as tasks
  // of the engine's group.
  std::function<void(VornicBft&, const std::string&, std::uint64_t)> start_body_fetches;
};

// What the front hands to either path.
struct AutoVoteContext {
  std::string own_id;  // base58 of the node's public key
  std::vector<genesis::ValidatorInfo> validators;
  std::uint64_t total_stake = 0;
  LeaderKey leader{};
};

// The run keeps a reference to `services` until it ends: callers without services of their own
// use auto_vote below.
runtime::Task<void> auto_vote_for_slot(VornicBft& engine, std::uint64_t slot,
                                       std::optional<blockchain::Block> proposal, const AutoVoteServices& services);

// The leader's backup vote on its own block.
runtime::Task<void> leader_backup_vote(VornicBft& engine, std::uint64_t slot, std::optional<blockchain::Block> proposal,
                                       const AutoVoteContext& context, const AutoVoteServices& services = {});

inline constexpr int FOLLOWER_PROPOSAL_ATTEMPTS = 4;

// The follower path, when another validator leads the slot: finds the slot's block (the
// engine's proposals, else PROPOSED_BLOCKS when its lock is free; 4 tries 100 ms apart), checks
// its leader against the scheduled one (or an accepted fallback), refuses empty or zero hashes,
// leaves deep catch-up alone, starts the body fetches of a header-only block and abstains for it
// (unless VELTA_ALLOW_HEADER_ONLY_VOTES), asks vote readiness, optionally executes the block
// first (VELTA_ENABLE_SOFT_VOTE_VERIFY within VELTA_SOFT_VERIFY_MAX_BLOCKS_BEHIND, default 20,
// and VELTA_SOFT_VERIFY_MAX_SLOT_LAG, default 512), checks ancestry and the tower, then signs,
// pools and persists the vote (commit_own_vote) and broadcasts it only once it is durable.
runtime::Task<void> multi_node_vote(VornicBft& engine, std::uint64_t slot, const AutoVoteContext& context,
                                    const AutoVoteServices& services = {});

// The slot driver's entry: auto_vote_for_slot with the node's services. The caller holds the
// engine read lock for the whole call. The services live in this frame: the run keeps a
// reference to them until it ends.
inline runtime::Task<void> auto_vote(VornicBft& engine, std::uint64_t slot, std::optional<blockchain::Block> proposal) {
  const AutoVoteServices services;
  auto run = auto_vote_for_slot(engine, slot, std::move(proposal), services);
  co_await std::move(run);
}

}  // namespace velta::vornic
