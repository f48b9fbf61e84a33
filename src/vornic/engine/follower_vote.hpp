#pragma once
// The follower's vote on a block it received, and the chain check that also tells the other
// vote paths whether a block is materialized on the local canonical chain.
#include <cstdint>
#include <optional>
#include <string>

#include "runtime/task.hpp"
#include "vornic/engine/bft_engine.hpp"

namespace velta::vornic {

inline constexpr std::size_t FOLLOWER_CHAIN_MAX_WALK = 100'000;
inline constexpr auto FOLLOWER_CHAIN_LOCK_TIMEOUT = std::chrono::milliseconds(250);
inline constexpr auto FOLLOWER_HOLD_LOG_WINDOW = std::chrono::seconds(30);

// At most one flag is true; `voted` exactly when `vote` is present.
struct FollowerVoteOutcome {
  std::optional<SignedVote> vote;
  bool voted = false;
  bool already_voted = false;  // the node voted in this slot, or at or after it
  bool is_leader = false;      // the node is the slot's scheduled leader
};

// Is the block materialized on the local canonical chain? Over a copy of the in-memory chain
// (250 ms for its read lock): a recorded execution proof for (hash, slot) whose parent is the
// tip or an ancestor of it; else the block itself at or below the tip. A snapshot stub on the
// walk answers false.
runtime::Task<bool> follower_vote_chain_check(const std::string& hash, std::uint64_t slot);

// The throttled stake-0 notice of the follower vote.
void follower_vote_hold(const Ed25519PublicKeyBytes& public_key, std::uint64_t slot);

// Whether the base58 text of the vote's validator key is `node_id`.
bool is_vote_from_node_id(const std::string& node_id, const SignedVote& vote);

// The node's YES vote for a block it received, signed and tower-checked but neither pooled,
// stored nor sent: the caller does that with the returned vote. Takes the BFT read lock of
// `engine` several times in turn (the caller must not hold it).
// The vote carries the node's BLS turbo signature, key and key binding; the turbo vote goes to
// the turbo-finality engine, when there is one, in a task of the engine's group.
runtime::Task<FollowerVoteOutcome> follower_auto_vote(EngineHandle engine, std::string hash, std::string parent_hash,
                                                      std::uint64_t slot);

}  // namespace velta::vornic
