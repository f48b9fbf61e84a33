#include "network/quic_message_kinds_evidence.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "util/base58.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"

namespace velta::network {

namespace {

constexpr const char* kEvidenceLog = kQuicEvidenceLogTarget;

// The first `n` characters (not bytes) of a text, the whole text when shorter.
std::string evidence_prefix(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t count = 0; pos < text.size() && count < n; ++count) {
    ++pos;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  }
  return std::string(text.substr(0, pos));
}

// An empty hash text is the zero hash.
bool evidence_hash(std::string_view text, Hash32& out) {
  out = Hash32{};
  return text.empty() || static_cast<bool>(util::hex_decode_into(text, out));
}

std::optional<vornic::SignedVote> evidence_vote(std::string_view validator, std::uint64_t slot,
                                                std::string_view block_hash, std::string_view parent_hash,
                                                std::string_view signature) {
  vornic::SignedVote v;
  v.slot = slot;
  v.is_yes = true;
  if (!util::base58_decode_into(validator, v.validator)) return std::nullopt;
  if (!util::base58_decode_into(signature, v.signature)) return std::nullopt;
  if (block_hash.empty() || !evidence_hash(block_hash, v.block_hash)) return std::nullopt;
  if (!evidence_hash(parent_hash, v.parent_hash)) return std::nullopt;
  return v;
}

}  // namespace

std::string double_vote_evidence_key(const consensus::SlashingEvidence& e) {
  const auto [low, high] = std::minmax(e.hash_a, e.hash_b);
  return fmt::format("{}|{}|{}|{}", e.validator_id, e.block_index, low, high);
}

std::string surround_evidence_key(const consensus::SurroundVoteEvidence& e) {
  return fmt::format("surround|{}|{}-{}|{}-{}", e.validator_id, std::min(e.outer_source, e.inner_source),
                     std::max(e.outer_target, e.inner_target), std::max(e.outer_source, e.inner_source),
                     std::min(e.outer_target, e.inner_target));
}

std::optional<std::pair<vornic::SignedVote, vornic::SignedVote>> double_vote_pair(const consensus::SlashingEvidence& e) {
  auto a = evidence_vote(e.validator_id, e.block_index, e.hash_a, e.parent_hash_a, e.sig_a);
  auto b = evidence_vote(e.validator_id, e.block_index, e.hash_b, e.parent_hash_b, e.sig_b);
  if (!a || !b) return std::nullopt;
  return std::pair{std::move(*a), std::move(*b)};
}

std::optional<std::pair<vornic::SignedVote, vornic::SignedVote>> surround_vote_pair(
    const consensus::SurroundVoteEvidence& e) {
  auto outer = evidence_vote(e.validator_id, e.outer_slot, e.outer_block_hash, "", e.outer_sig);
  auto inner = evidence_vote(e.validator_id, e.inner_slot, e.inner_block_hash, "", e.inner_sig);
  if (!outer || !inner) return std::nullopt;
  return std::pair{std::move(*outer), std::move(*inner)};
}

void handle_slashing_evidence(const EvidenceServices& services, const consensus::SlashingEvidence& e) {
  const std::string who = evidence_prefix(e.validator_id, 8);
  VLOG_INFO(kEvidenceLog, "🛡️ [SLASH-EVIDENCE - Uni] Received for {} slot {} ({}…, {}…)", who, e.block_index,
            evidence_prefix(e.hash_a, 8), evidence_prefix(e.hash_b, 8));
  if (e.hash_a == e.hash_b) return;
  const std::string key = double_vote_evidence_key(e);
  if (services.evidence_processed(key)) return;
  const bool already_slashed = services.slashed_at(e.validator_id, e.block_index);
  auto pair = double_vote_pair(e);
  if (!pair || !services.verify_pair(pair->first, pair->second)) {
    VLOG_WARN(kEvidenceLog, "⚠️ [SLASH-EVIDENCE - Uni] Verification FAILED for {}", who);
    return;
  }
  services.record_evidence(key);
  if (already_slashed) {
    VLOG_INFO(kEvidenceLog, "🔁 Duplicate slashing evidence (validator {}, slot {}) ignored", who, e.block_index);
    return;
  }
  services.record_slashed_at(e.validator_id, e.block_index);
  services.spawn_slash(e.validator_id);
}

void handle_surround_evidence(const EvidenceServices& services, const consensus::SurroundVoteEvidence& e) {
  const std::string key = surround_evidence_key(e);
  if (services.evidence_processed(key)) return;
  const std::string who = evidence_prefix(e.validator_id, 8);
  if (!(e.outer_source < e.inner_source && e.inner_target < e.outer_target)) {
    VLOG_WARN(kEvidenceLog, "⚠️ [SURROUND-UNI] Invalid ranges from {} — dropping", who);
    return;
  }
  auto pair = surround_vote_pair(e);
  if (!pair || !services.verify_pair(pair->first, pair->second)) {
    VLOG_WARN(kEvidenceLog, "⚠️ [SURROUND-UNI] Verification FAILED for {}", who);
    return;
  }
  services.record_evidence(key);
  VLOG_INFO(kEvidenceLog, "⚖️ [SURROUND-UNI] Verified for {} [{},{}] surrounds [{},{}]", who, e.outer_source,
            e.outer_target, e.inner_source, e.inner_target);
  services.spawn_slash(e.validator_id);
}

}  // namespace velta::network
