#pragma once
// Is a proposal vote-ready? The node votes only for a block whose exact body it holds and that
// its own chain holds or that it has executed itself on top of its own chain.
#include <chrono>
#include <cstdint>
#include <string>

#include "runtime/task.hpp"
#include "vornic/engine/bft_engine.hpp"

namespace velta::vornic {

inline constexpr auto REVERIFY_PROPOSED_LOCK_TIMEOUT_MS = std::chrono::milliseconds(250);
inline constexpr auto LIVE_BODY_PROPOSED_LOCK_TIMEOUT = std::chrono::milliseconds(100);
inline constexpr std::size_t LIVE_PATH_WALK_LIMIT = 512;

// Is (hash, slot) vote-ready: its exact full body local and a parent-linked path of full local
// bodies from it to the local canonical chain? True at once for a block on the canonical chain.
// The body is looked up in the engine's proposals, then in PROPOSED_BLOCKS (100 ms); the path
// walks full proposals of both (at most 512 per start, from previous_hash, then parent_hash) to
// a zero marker or a hash of the in-memory chain (250 ms) or of the canonical walk over the
// engine's database. A missing or header-only body, or a path that does not connect, is pulled
// from the extra HTTP peers and imported (proposal_chain_pull.hpp) unless the pulls are
// switched off or the node is too far behind; the answer is then that of the pull. Takes no
// engine-wide lock: the caller may hold the BFT lock.
runtime::Task<bool> pull_live_vote_body(VornicBft& engine, const std::string& hash, std::uint64_t slot);

// True when body_path (pull_live_vote_body) and execution_proof (follower_vote_chain_check)
// both hold. A body that is present but not proven is verified once, when a full-body copy of
// (hash, slot) is found (the engine's proposals, then PROPOSED_BLOCKS within 250 ms) and the
// engine's database, the chain state and the body verifier are all there; success records the block
// in the verified-block registry (parent: parent_hash, else previous_hash) and asks the chain
// check again. A refusal is one warning naming both findings.
runtime::Task<bool> reverify_live_vote(VornicBft& engine, const std::string& hash, std::uint64_t slot);

}  // namespace velta::vornic
