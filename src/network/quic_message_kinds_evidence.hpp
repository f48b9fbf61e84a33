#pragma once
// Slashing evidence received from peers: double votes (two blocks at one height) and
// surround votes (nested source-target ranges). Each piece is reduced to a key that does not
// depend on which side came first, checked by its two signed votes, and turned into one slash.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "consensus/evidence_messages.hpp"
#include "vornic/vote_utils.hpp"

namespace velta::network {

inline constexpr const char* kQuicEvidenceLogTarget = "velta_blockchain::network::quic_evidence";

struct EvidenceServices {
  // PROCESSED_SLASHING_EVIDENCE: membership and insertion of a key.
  std::function<bool(const std::string&)> evidence_processed;
  std::function<void(const std::string&)> record_evidence;
  // ALREADY_SLASHED_AT_SLOT for (validator, block index).
  std::function<bool(const std::string&, std::uint64_t)> slashed_at;
  std::function<void(const std::string&, std::uint64_t)> record_slashed_at;
  // verify_vote_pair.
  std::function<bool(const vornic::SignedVote&, const vornic::SignedVote&)> verify_pair;
  // Starts the slash of a validator in a task of its own.
  std::function<void(std::string)> spawn_slash;
};

// "{validator}|{block index}|{smaller hash}|{larger hash}".
std::string double_vote_evidence_key(const consensus::SlashingEvidence& e);
// "surround|{validator}|{min source}-{max target}|{max source}-{min target}".
std::string surround_evidence_key(const consensus::SurroundVoteEvidence& e);

// The two sides as signed votes (yes votes, lockout 0); nothing when a key, hash or signature
// text does not decode.
std::optional<std::pair<vornic::SignedVote, vornic::SignedVote>> double_vote_pair(const consensus::SlashingEvidence& e);
std::optional<std::pair<vornic::SignedVote, vornic::SignedVote>> surround_vote_pair(
    const consensus::SurroundVoteEvidence& e);

// The key is recorded only once the pair verifies, so a forged copy sent first cannot hide the
// genuine evidence; a verified pair slashes once per (validator, block index).
void handle_slashing_evidence(const EvidenceServices& services, const consensus::SlashingEvidence& e);
void handle_surround_evidence(const EvidenceServices& services, const consensus::SurroundVoteEvidence& e);

}  // namespace velta::network
