#pragma once
// Votes received on unidirectional streams: the throttled receipt line and counter in the
// stream's task, then (in a task of its own) the signature check against the sending peer,
// the HTTP relay, the engine's admission under a bounded lock wait, and the sender's reward.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "runtime/task.hpp"
#include "util/result.hpp"
#include "vornic/vote_utils.hpp"

namespace velta::network {

inline constexpr const char* kQuicVoteLogTarget = "velta_blockchain::network::quic_votes";
inline constexpr const char* kVoteReceiptThrottleTag = "vote_unistream";
inline constexpr std::chrono::nanoseconds kVoteReceiptWindow = std::chrono::milliseconds(1500);

enum class VoteOutcome { Recorded, Duplicate, NotInCommittee, Ancient };

struct VoteServices {
  // HTTP vote relay of a verified vote; returns at once.
  std::function<void(const vornic::SignedVote&)> relay_vote_http;
  // Per-address ingress budget from the validator's stake (address text, identity).
  std::function<void(const std::string&, const std::string&)> refresh_peer_ip_limit;
  // The engine's sighting of the sending peer's key; empty while there is no engine.
  std::function<runtime::Task<void>(const vornic::Ed25519PublicKeyBytes&)> mark_validator_seen;
  // process_vote under an engine read guard waited for at most 500 ms: nothing on time-out,
  // else the outcome or the error text. `under_guard` runs with an outcome, still under it.
  std::function<runtime::Task<std::optional<Result<VoteOutcome>>>(
      vornic::SignedVote, std::function<runtime::Task<void>(VoteOutcome)>)>
      admit;
  // The stake the validator set records for a key (read guard, no time-out); nothing when absent.
  std::function<runtime::Task<std::optional<std::uint64_t>>(const vornic::Ed25519PublicKeyBytes&)> validator_stake;
  std::function<bool(std::uint64_t)> stake_meets_minimum;
  // The valid-vote score event (+5.0) for the sender.
  std::function<void(const std::string&)> reward_sender;
};

// What the stream task knows of a received vote.
struct ReceivedVote {
  vornic::VoteMessage vote;
  std::string sender;          // the connection's peer identity
  std::string sender_address;  // remote IP, without the port
};

// The stream task's part: the throttled receipt line and votes_received_total. The caller then
// spawns handle_uni_vote in its bounded task group.
void note_uni_vote(const ReceivedVote& received);

// The vote task.
runtime::Task<void> handle_uni_vote(const VoteServices& services, ReceivedVote received);

}  // namespace velta::network
