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
inline constexpr std::size_t LIVE_BODY_MAX_PARENT_STEPS = 100'000;

// The exact full body of (hash, slot) and its parent-linked path are local. STAND-IN for the
// live body pull, which also fetches what is missing: answers from local state only. True when
// the block is on the local canonical chain, or when its full body (not a stub) is in the
// engine's proposals or PROPOSED_BLOCKS and its parent links, through full bodies held there,
// reach a block of the in-memory chain. Takes no engine-wide lock: the caller may hold the BFT
// lock.
runtime::Task<bool> pull_live_vote_body(VornicBft& engine, const std::string& hash, std::uint64_t slot);

// True when body_path (pull_live_vote_body) and execution_proof (follower_vote_chain_check)
// both hold. A body that is present but not proven is verified once, when a full-body copy of
// (hash, slot) is found (the engine's proposals, then PROPOSED_BLOCKS within 250 ms) and the
// engine's database, the chain state and the body verifier are all there; success records the block
// in the verified-block registry (parent: parent_hash, else previous_hash) and asks the chain
// check again. A refusal is one warning naming both findings.
runtime::Task<bool> reverify_live_vote(VornicBft& engine, const std::string& hash, std::uint64_t slot);

}  // namespace velta::vornic
