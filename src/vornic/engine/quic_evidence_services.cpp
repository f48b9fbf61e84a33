#include "vornic/engine/quic_evidence_services.hpp"

#include <fmt/core.h>

#include "network/inbound_validator_rules.hpp"
#include "util/log.hpp"
#include "vornic/engine/finality_pruning.hpp"
#include "vornic/engine/vote_admission.hpp"

namespace velta::vornic {

std::string slashed_at_key(const std::string& validator_id, std::uint64_t block_index) {
  return fmt::format("{}|{}", validator_id, block_index);
}

network::EvidenceServices process_evidence_services(runtime::TaskGroup& slashes) {
  network::EvidenceServices s;
  s.evidence_processed = [](const std::string& key) { return PROCESSED_SLASHING_EVIDENCE().contains(key); };
  s.record_evidence = [](const std::string& key) { PROCESSED_SLASHING_EVIDENCE().insert_or_assign(key, true); };
  s.slashed_at = [](const std::string& validator, std::uint64_t index) {
    return ALREADY_SLASHED_AT_SLOT().contains(slashed_at_key(validator, index));
  };
  s.record_slashed_at = [](const std::string& validator, std::uint64_t index) {
    ALREADY_SLASHED_AT_SLOT().insert_or_assign(slashed_at_key(validator, index), index);
  };
  s.verify_pair = [](const SignedVote& a, const SignedVote& b) { return network::verify_vote_pair(a, b); };
  s.spawn_slash = [&slashes](std::string validator_id) {
    const std::string who = validator_id;
    if (!slashes.try_spawn(slash_validator(std::move(validator_id)))) {
      VLOG_TRACE(network::kQuicEvidenceLogTarget, "slash task group full; skipping slash of {}", who);
    }
  };
  return s;
}

}  // namespace velta::vornic
