#include "vornic/engine/finality_advance.hpp"

namespace velta::vornic {

runtime::Task<std::optional<std::uint64_t>> local_chain_tip_slot() { co_return std::nullopt; }  // STAND-IN

runtime::Task<VoteEvidence> finality_vote_evidence(VornicBft&, std::uint64_t, std::string) {
  co_return VoteEvidence{};  // STAND-IN
}

std::atomic<std::uint64_t>& last_materialized_checkpoint_slot() {
  static std::atomic<std::uint64_t> marker{0};
  return marker;
}

void persist_materialized_checkpoint(std::uint64_t, const std::string&) {}  // STAND-IN

std::optional<RecoveryCheckpoint> load_finalized_checkpoint_file() { return std::nullopt; }  // STAND-IN

}  // namespace velta::vornic
