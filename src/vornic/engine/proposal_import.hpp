#pragma once
// Proposal import: the one door through which a proposed block enters the engine. Slot-drift
// gate, scheduled-leader check (with the mismatch fallback of check_proposal_leader), the
// per-slot proposals map (first full block wins; a header-only entry gives way to a full
// block), the consensus manager's fork-choice feed once the block is on the local canonical
// chain, then the vote decision.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "blockchain/block.hpp"
#include "genesis/validator_set.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"
#include "vornic/engine/bft_engine.hpp"
#include "vornic/engine/vote_decision.hpp"

namespace velta::vornic {

class ValidatorSetManager;

inline constexpr std::uint64_t kMaxProposalSlotDrift = 4'096;
inline constexpr std::uint64_t kLeaderMaxFutureGapSlots = 32;
inline constexpr std::uint64_t kDefaultLeaderRefreshGraceSecs = 15;
inline constexpr std::uint64_t kDefaultLeaderMismatchGrace = 3;

struct ImportOptions {
  // Set by the chain pulls that import fetched blocks: store and feed, but no vote decision.
  bool suppress_vote = false;
};

// Errors: "proposal slot {} drifts {} slots from local {} (>{})", "Block not from scheduled
// leader for slot {}", "no scheduled leader for slot {} (validators={})". A conflicting or
// repeated block is not an error.
runtime::Task<Status> import_proposal(VornicBft& engine, blockchain::Block block, ImportOptions options = {});

// Whether a proposal whose leader is not the scheduled one may still be accepted: the leader
// must be a staked validator on a valid curve point, the slot at most 32 ahead of the
// engine's slot, and VELTA_ALLOW_UNSCHEDULED_LEADER or recovery mode on. Every staked mismatch
// counts and may start one validator-set refresh per LEADER_REFRESH_GRACE_SECS.
runtime::Task<bool> check_proposal_leader(VornicBft& engine, std::string block_leader, std::string scheduled_leader,
                                          std::span<const genesis::ValidatorInfo> validators, std::uint64_t slot);
// Refreshes the validator set once and logs the outcome.
runtime::Task<void> leader_refresh_task(std::shared_ptr<ValidatorSetManager> manager, std::uint64_t slot,
                                        std::string block_leader, std::string scheduled_leader);

// LEADER_MISMATCH_GRACE: 3 when unset, unparsable or 0.
std::uint64_t leader_mismatch_grace();
// LEADER_REFRESH_GRACE_SECS: 15 when unset or unparsable.
std::uint64_t leader_refresh_grace_secs();

// This node's voting stake: 0 when it may not vote, else its looked-up stake.
runtime::Task<std::uint64_t> local_vote_stake(VornicBft& engine);
// A copy of the engine's validator set.
runtime::Task<genesis::ValidatorSet> validator_set_snapshot(VornicBft& engine);


}  // namespace velta::vornic
