#pragma once
// Making the node's own signed vote durable together with the tower that holds it, and the one
// door through which the node's own votes reach the consensus manager.
#include <cstdint>
#include <string>
#include <string_view>

#include "consensus/vote_actor.hpp"
#include "runtime/task.hpp"
#include "vornic/engine/bft_engine.hpp"

namespace velta::vornic {

inline constexpr std::string_view kSelfVoteSource = "SELF-VOTE";
inline constexpr std::string_view kVoteRelaySource = "VOTE-RELAY";

// A runtime that may not vote: false, nothing written or fed ("[SELF-VOTE SKIP] ..."). With a
// database: one durable batch (the vote in finality_votes under its finality-vote key, the
// encoded tower under vornic_tower_state_v1, vornic_tower_recovery_state_v1 deleted; the
// tower's read lock only while encoding, so callers must not hold it), then the node's vote
// credit (a failure is only logged). A tower that cannot be encoded or a batch that cannot be
// written: false ("[SELF-VOTE DB] ..."), nothing stored, credited or fed. Then, also without a
// database, the vote goes to feed_self_vote_to_consensus_manager ("SELF-VOTE"), whose answer is
// the result: false may follow a successful write when the block is not vote-ready.
runtime::Task<bool> persist_self_vote_and_tower(VornicBft& engine, const SignedVote& vote, std::uint64_t slot);

// What persist_self_vote_and_tower did, told apart: a vote held back by the feed is on disk all
// the same and must not be withdrawn.
enum class SelfVoteStored {
  fed,          // written (when there is a database) and dealt with by the feed
  feed_held,    // written (when there is a database); the feed held it back (block not vote-ready)
  not_written,  // a non-voting runtime, a tower that cannot be encoded or a failed write
};
// `source` labels the consensus manager feed's lines.
runtime::Task<SelfVoteStored> store_self_vote_and_tower(VornicBft& engine, const SignedVote& vote,
                                                        std::uint64_t slot, std::string_view source = kSelfVoteSource);

// True when the vote is dealt with: stake 0 (silently), fed, or refused or undeliverable (a
// warning). False, with a warning, when the block is not vote-ready (reverify_live_vote), and
// the vote was not fed. `hash` is the block hash in lowercase hex, `validator` the node's
// base58 identity, `source` the caller's label. Waits at most the vote actor's reply time.
runtime::Task<bool> feed_self_vote_to_consensus_manager(VornicBft& engine, const SignedVote& vote, std::string hash,
                                                        std::string validator, std::string_view source,
                                                        std::uint64_t slot);

// The AddVote of a fed self-vote: empty validator and signature texts, source slot slot - 1
// (0 at slot 0), target slot `slot`.
consensus::VoteSubmission self_vote_submission(const SignedVote& vote, const std::string& hash, std::uint64_t stake,
                                               std::uint64_t slot);

}  // namespace velta::vornic
