#pragma once
// Slashing detection: each validator's recent votes are remembered, and a double vote (two
// blocks at one slot) or a surround vote (one span strictly enclosing another) yields an
// evidence record in a bounded pool where lower-priority evidence gives way. Evidence with
// both signatures is also handed to the gossip broadcast when one is installed. No penalty
// is applied here.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "consensus/evidence_messages.hpp"
#include "network/gossip_message.hpp"
#include "consensus/keys.hpp"

namespace velta::consensus {

inline constexpr std::uint64_t kSlashingHistoryLimit = 256;
inline constexpr std::uint64_t kMaxPendingEvidence = 100;
inline constexpr std::string_view kDoubleVote = "double_vote";
inline constexpr std::string_view kSurroundVote = "surround_vote";

struct VoteHistoryEntry {
  std::string block_hash;
  std::string parent_hash;
  std::string signature;
  std::uint64_t slot = 0;
  std::uint64_t timestamp = 0;
  std::uint64_t source = 0;
  std::uint64_t target = 0;
};

// The data of both votes, as a flat JSON object of numbers and texts.
using EvidenceValue = std::variant<std::uint64_t, std::string>;
using EvidenceDetails = std::map<std::string, EvidenceValue>;

struct SlashingEvidenceRecord {
  std::string evidence_type;
  EvidenceDetails details;
  ValidatorId validator{};
  std::uint64_t slot = 0;
  std::uint64_t timestamp = 0;
};

// 3 for "double_vote", 2 for "surround_vote", 1 for "abandonment", else 0.
int evidence_priority(std::string_view evidence_type);

// Hands one evidence message to the gossip network (which sends it from a task of its own).
using EvidenceBroadcast = std::function<void(network::GossipMessage)>;

struct SlashingDetector {
  std::vector<SlashingEvidenceRecord> pending_evidence;
  std::unordered_map<ValidatorId, std::vector<VoteHistoryEntry>, Hash32Hasher> vote_history;
  std::unordered_set<ValidatorId, Hash32Hasher> slashed_validators;
  std::uint64_t history_limit = kSlashingHistoryLimit;
  std::uint64_t max_pending_evidence = kMaxPendingEvidence;
  // Set while a gossip network is installed; empty drops evidence messages unsent.
  EvidenceBroadcast broadcast;
};

// Checks a vote against the validator's history, records any offence, then remembers the
// vote (at most history_limit per validator). Never fails.
void detect_slashable_vote(SlashingDetector& detector, const ValidatorId& validator, std::uint64_t slot,
                           std::string_view block_hash, std::string_view parent_hash, std::string_view signature,
                           std::uint64_t source, std::uint64_t target);

// Pools one record (evicting lower-priority evidence from a full pool, or dropping the new
// one) and hands it to the broadcast when it carries both signatures.
void record_slashing_evidence(SlashingDetector& detector, SlashingEvidenceRecord record);

// Drops from every validator's history the votes more than history_limit slots below `slot`.
void prune_vote_history(SlashingDetector& detector, std::uint64_t slot);

// GLOBAL_SLASHING_DETECTOR: the process-wide detector that vote admission feeds, behind one
// mutex held for the whole check (nothing in it suspends).
struct GlobalSlashingDetector {
  std::mutex mutex;
  SlashingDetector detector;
};
GlobalSlashingDetector& global_slashing_detector();

void slashing_process_vote(const ValidatorId& validator, std::uint64_t slot, std::string_view block_hash,
                           std::string_view parent_hash, std::string_view signature, std::uint64_t source,
                           std::uint64_t target);

}  // namespace velta::consensus
