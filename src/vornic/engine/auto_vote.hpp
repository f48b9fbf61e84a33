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

// STAND-IN: the follower path is not built yet; logs and returns.
runtime::Task<void> multi_node_vote(VornicBft& engine, std::uint64_t slot, const AutoVoteContext& context);

// The slot driver's entry: auto_vote_for_slot with the node's services. The caller holds the
// engine read lock for the whole call. The services live in this frame: the run keeps a
// reference to them until it ends.
inline runtime::Task<void> auto_vote(VornicBft& engine, std::uint64_t slot, std::optional<blockchain::Block> proposal) {
  const AutoVoteServices services;
  auto run = auto_vote_for_slot(engine, slot, std::move(proposal), services);
  co_await std::move(run);
}

}  // namespace velta::vornic
