#include "consensus/slashing.hpp"

#include <algorithm>
#include <optional>

#include "node/node_id.hpp"
#include "util/base58.hpp"
#include "util/clock.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"

namespace velta::consensus {
namespace {

std::string slashing_text(const EvidenceDetails& details, const std::string& key) {
  auto it = details.find(key);
  if (it == details.end()) return {};
  const auto* text = std::get_if<std::string>(&it->second);
  return text != nullptr ? *text : std::string();
}

std::uint64_t slashing_number(const EvidenceDetails& details, const std::string& key) {
  auto it = details.find(key);
  if (it == details.end()) return 0;
  const auto* number = std::get_if<std::uint64_t>(&it->second);
  return number != nullptr ? *number : 0;
}

EvidenceDetails slashing_surround_details(const VoteHistoryEntry& outer, const VoteHistoryEntry& inner,
                                          std::uint64_t now) {
  return EvidenceDetails{
      {"outer_source", outer.source},        {"outer_target", outer.target}, {"outer_slot", outer.slot},
      {"outer_block_hash", outer.block_hash}, {"outer_sig", outer.signature}, {"inner_source", inner.source},
      {"inner_target", inner.target},        {"inner_slot", inner.slot},     {"inner_block_hash", inner.block_hash},
      {"inner_sig", inner.signature},        {"timestamp", now},
  };
}

// The gossip payload of a record, or nothing when it lacks signatures or is of another type.
std::optional<EvidencePayload> slashing_payload(const SlashingEvidenceRecord& record) {
  const std::string key = util::base58_encode(record.validator);
  const EvidenceDetails& d = record.details;
  if (record.evidence_type == kDoubleVote) {
    SlashingEvidence e{key,
                       record.slot,
                       slashing_text(d, "vote1_hash"),
                       slashing_text(d, "vote2_hash"),
                       slashing_text(d, "vote1_parent_hash"),
                       slashing_text(d, "vote2_parent_hash"),
                       slashing_text(d, "vote1_sig"),
                       slashing_text(d, "vote2_sig")};
    if (!e.sig_a.empty() && !e.sig_b.empty()) return e;
    VLOG_DEBUG(kLogTarget, "Skipping slashing broadcast for {} slot {} — missing signed-vote material",
               text_prefix(key, 8), record.slot);
    return std::nullopt;
  }
  if (record.evidence_type == kSurroundVote) {
    SurroundVoteEvidence e{key,
                           slashing_number(d, "outer_slot"),
                           slashing_text(d, "outer_block_hash"),
                           slashing_text(d, "outer_sig"),
                           slashing_number(d, "outer_source"),
                           slashing_number(d, "outer_target"),
                           slashing_number(d, "inner_slot"),
                           slashing_text(d, "inner_block_hash"),
                           slashing_text(d, "inner_sig"),
                           slashing_number(d, "inner_source"),
                           slashing_number(d, "inner_target")};
    if (!e.outer_sig.empty() && !e.inner_sig.empty()) return e;
    VLOG_DEBUG(kLogTarget, "[SLASHING] Skipping surround-vote broadcast for {} — missing signature material",
               text_prefix(key, 8));
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

int evidence_priority(std::string_view evidence_type) {
  if (evidence_type == kDoubleVote) return 3;
  if (evidence_type == kSurroundVote) return 2;
  if (evidence_type == "abandonment") return 1;
  return 0;
}

void record_slashing_evidence(SlashingDetector& detector, SlashingEvidenceRecord record) {
  auto& pool = detector.pending_evidence;
  if (pool.size() >= detector.max_pending_evidence) {
    const int priority = evidence_priority(record.evidence_type);
    std::optional<std::size_t> victim;
    for (std::size_t i = 0; i < pool.size(); ++i) {
      const int p = evidence_priority(pool[i].evidence_type);
      if (p <= priority && (!victim || p < evidence_priority(pool[*victim].evidence_type))) victim = i;
    }
    if (!victim) {
      VLOG_WARN(kLogTarget, "Pending slashing evidence full and all entries are higher priority — dropping {} evidence",
                record.evidence_type);
      return;
    }
    if (*victim + 1 != pool.size()) pool[*victim] = std::move(pool.back());
    pool.pop_back();
    VLOG_WARN(kLogTarget, "Pending slashing evidence full ({} entries), evicting lower-priority entry for {} evidence",
              detector.max_pending_evidence, record.evidence_type);
  }
  VLOG_INFO(kLogTarget, "Adding slashing evidence for validator {} (type: {})", util::hex_encode(record.validator),
            record.evidence_type);
  if (auto payload = slashing_payload(record); payload && detector.broadcast) {
    detector.broadcast(network::new_gossip_message(
        node::get_node_id(), std::visit([](auto&& e) -> network::GossipMessageData { return std::move(e); }, std::move(*payload))));
  }
  pool.push_back(std::move(record));
}

void detect_slashable_vote(SlashingDetector& detector, const ValidatorId& validator, std::uint64_t slot,
                           std::string_view block_hash, std::string_view parent_hash, std::string_view signature,
                           std::uint64_t source, std::uint64_t target) {
  if (detector.slashed_validators.contains(validator)) return;
  const std::uint64_t now = util::unix_seconds();
  const VoteHistoryEntry vote{std::string(block_hash), std::string(parent_hash), std::string(signature), slot, now,
                              source, target};
  const auto& history = detector.vote_history[validator];

  auto conflicting = std::find_if(history.begin(), history.end(), [&](const VoteHistoryEntry& e) {
    return e.slot == slot && e.block_hash != vote.block_hash;
  });
  if (conflicting != history.end()) {
    VLOG_WARN(kLogTarget, "Double vote detected from validator {}", util::hex_encode(validator));
    const VoteHistoryEntry& first = *conflicting;
    record_slashing_evidence(detector, SlashingEvidenceRecord{std::string(kDoubleVote),
                                                              {{"slot", slot},
                                                               {"vote1_hash", first.block_hash},
                                                               {"vote2_hash", vote.block_hash},
                                                               {"vote1_parent_hash", first.parent_hash},
                                                               {"vote2_parent_hash", vote.parent_hash},
                                                               {"vote1_sig", first.signature},
                                                               {"vote2_sig", vote.signature},
                                                               {"timestamp", now}},
                                                              validator,
                                                              slot,
                                                              now});
  }

  for (const VoteHistoryEntry& e : history) {
    const VoteHistoryEntry* outer = nullptr;
    const VoteHistoryEntry* inner = nullptr;
    if (source < e.source && e.target < target) {
      VLOG_WARN(kLogTarget, "Surround vote (new surrounds old) detected from validator {}", util::hex_encode(validator));
      outer = &vote;
      inner = &e;
    } else if (e.source < source && target < e.target) {
      VLOG_WARN(kLogTarget, "Surround vote (old surrounds new) detected from validator {}", util::hex_encode(validator));
      outer = &e;
      inner = &vote;
    }
    if (outer != nullptr) {
      EvidenceDetails details = slashing_surround_details(*outer, *inner, now);
      record_slashing_evidence(detector,
                               SlashingEvidenceRecord{std::string(kSurroundVote), std::move(details), validator, slot, now});
      break;
    }
  }

  auto& kept = detector.vote_history[validator];  // record_slashing_evidence leaves the history alone
  kept.push_back(vote);
  if (kept.size() > detector.history_limit) {
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(kept.size() - detector.history_limit));
  }
}

void prune_vote_history(SlashingDetector& detector, std::uint64_t slot) {
  const std::uint64_t bound = slot >= detector.history_limit ? slot - detector.history_limit : 0;
  for (auto& [validator, history] : detector.vote_history) {
    std::erase_if(history, [bound](const VoteHistoryEntry& e) { return e.slot < bound; });
  }
}

GlobalSlashingDetector& global_slashing_detector() {
  static GlobalSlashingDetector instance;
  return instance;
}

void slashing_process_vote(const ValidatorId& validator, std::uint64_t slot, std::string_view block_hash,
                           std::string_view parent_hash, std::string_view signature, std::uint64_t source,
                           std::uint64_t target) {
  GlobalSlashingDetector& global = global_slashing_detector();
  std::lock_guard lock(global.mutex);
  detect_slashable_vote(global.detector, validator, slot, block_hash, parent_hash, signature, source, target);
}

}  // namespace velta::consensus
