#pragma once
// The last steps every path that casts the node's own vote shares: add the vote to the pool
// unless the node already voted in the slot, make it durable, and withdraw it again when
// that fails. Callers log their own lines and decide about broadcasting.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "runtime/task.hpp"
#include "util/result.hpp"
#include "util/shutdown_gate.hpp"
#include "vornic/engine/bft_engine.hpp"
#include "vornic/engine/self_vote_persistence.hpp"

namespace velta::vornic {

enum class OwnVoteOutcome {
  already_voted,   // the slot's list already held a vote of the node; nothing added or stored
  persisted,       // appended and durable: the caller may broadcast it
  persist_failed,  // appended, not written, and every vote of the node removed from the slot again
};

struct OwnVoteCommit {
  OwnVoteOutcome outcome = OwnVoteOutcome::already_voted;
  // The slot's list length right after the append (or as found, for already_voted).
  std::size_t votes_in_slot = 0;
};

// Whether `vote` was cast by the node itself (equal validator keys; the block plays no part).
bool is_own_vote(const VornicBft& engine, const SignedVote& vote);
// Whether the list holds a vote of the node.
bool holds_own_vote(const VornicBft& engine, const std::vector<SignedVote>& votes);

// The first step of every path that casts the node's own vote, before the tower is asked: a
// pass of the node's shutdown gate (none once the shutdown has begun), a runtime that may vote
// (own_vote_gate_open) and the block's body made durable (ensure_vote_body_durable). Nothing when either fails (logged): no vote may be cast.
// The caller holds the pass until its vote is committed.
runtime::Task<std::optional<util::ShutdownGate::Pass>> open_own_vote(VornicBft& engine, std::uint64_t slot,
                                                                     const Hash32& block_hash);

// Brings a stale empty tower up to the durable finalized point (sync_tower_root), then asks the
// tower about the vote under its write lock, held for that question only (fork choice may
// authorise a migration). The lockout, or the tower's refusal text.
runtime::Task<Result<std::uint64_t>> tower_check_own_vote(VornicBft& engine, std::uint64_t slot, Hash32 block_hash,
                                                         Hash32 parent_hash);

// Called under the pool's write lock once the append is decided (appended or already voted),
// so a caller's log lines keep their place; it must not touch the engine.
using OwnVoteDecided = std::function<void(bool appended, std::size_t votes_in_slot)>;

// Under the vote_pool write lock (awaited without time-out): checks the slot's list for a vote
// of the node and appends `vote` when there is none; then, with no lock held, runs
// store_self_vote_and_tower; when the vote was not written removes every vote of the node from
// the slot's list (the others keep their order). A vote written but held back by the consensus
// manager feed stays (persisted). Callers must not hold the vote_pool or tower lock.
//
// The caller's cancellation (a time-out around it, a stopped task group) cannot cut these
// steps: a call already cancelled on entry changes nothing; a cancellation that arrives once
// the step has begun is held back until the append, the persistence and any withdrawal are
// done, and then ends the call with the cancellation. So the pool never keeps an own vote
// that is not durable.
// `source` (static text) labels the consensus manager feed's lines.
runtime::Task<OwnVoteCommit> commit_own_vote(VornicBft& engine, const SignedVote& vote,
                                             OwnVoteDecided on_decided = {},
                                             std::string_view source = kSelfVoteSource);

}  // namespace velta::vornic
