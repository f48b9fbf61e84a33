#pragma once
// The vote decision on an imported proposal: cast the node's own YES vote, re-send the vote it
// already holds for the slot, or skip with a line that names the reason. Also the tower
// frontier that exempts one old proposal from the age gate, and the self-vote relay.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "runtime/task.hpp"
#include "vornic/engine/bft_engine.hpp"
#include "vornic/engine/finality_advance.hpp"

namespace velta::vornic {

inline constexpr std::uint64_t PROPOSAL_VOTE_MAX_AGE_SLOTS = 512;
inline constexpr std::uint64_t VOTE_BROADCAST_TIMEOUT_SECS = 8;
inline constexpr std::uint64_t VOTE_HOLD_LOG_WINDOW_SECS = 30;
inline constexpr std::string_view kVoteHoldNoStakeTag = "proposal_import_vote_hold_no_stake";

// The YES stake behind (slot, hash) and the total it is measured against.
using SlotVoteTally = std::function<runtime::Task<VoteEvidence>(std::uint64_t slot, std::string hash)>;

// The lowest slot above `finalized_slot` whose proposal lies on the node's own fork and, with
// the expiring-lockout switch on, is still short of two thirds (`tally`; empty: the engine's
// finality_vote_evidence). The own fork: the block of the tower's last vote or a direct child
// of it; with an empty tower a child of the tower's root, or of `finalized_hash` when the root
// is unset (every proposal when both are unset). A parent_hash that is empty or 64 "0" gives
// way to previous_hash. Reads proposals, then the tower, never both at once.
runtime::Task<std::optional<std::uint64_t>> find_slot_awaiting_quorum(VornicBft& engine, std::uint64_t finalized_slot,
                                                                      std::string finalized_hash,
                                                                      SlotVoteTally tally = {});

// Re-sends the node's vote held in vote_pool for `slot` when it names `proposal`: verifies its
// signature, rewrites its durable copy (with a database), feeds it to the consensus manager
// ("VOTE-RELAY") and broadcasts it (8 s). Never signs; a held vote for another block only warns.
runtime::Task<void> relay_existing_self_vote(VornicBft& engine, std::uint64_t slot, Hash32 proposal);

// The decision for the proposal (hash text, slot). Awaited to completion by its callers; it
// takes no engine-wide lock (the sweep calls it under the BFT read lock). Casting runs the
// ancestry check, the tower, signing, the pool append with persistence (commit_own_vote), and
// only then the broadcast.
runtime::Task<void> vote_decision(VornicBft& engine, std::string hash, std::uint64_t slot);

// The stake this node would vote with: 0 when it may not vote, else its looked-up stake.
runtime::Task<std::uint64_t> own_vote_stake(VornicBft& engine);

// The stake-0 hold notice of the proposal import, at most once per 30 s, with the count of
// suppressed repeats.
void throttle_vote_hold_no_stake(std::string_view own_id);

}  // namespace velta::vornic
