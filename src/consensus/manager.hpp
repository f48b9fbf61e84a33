#pragma once
// The consensus manager: the node's in-memory consensus state (fork-choice tree, finality
// tracker, slashing detector, validator stakes, the manager's own finalized slot and hashes,
// and votes waiting for their block) and its operations. Every operation needs exclusive
// access: callers hold the manager's write lock (see vote_actor.hpp).
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "consensus/finality.hpp"
#include "consensus/fork_choice.hpp"
#include "consensus/keys.hpp"
#include "consensus/manager_config.hpp"
#include "consensus/slashing.hpp"
#include "util/result.hpp"

namespace velta::consensus {

inline constexpr std::size_t kMaxPendingBlocks = 8192;
inline constexpr std::size_t PENDING_VOTES_PRUNE_KEEP = 256;
inline constexpr std::uint64_t FINALIZED_HASHES_KEEP_SLOTS = 4096;
inline constexpr std::uint64_t EVIDENCE_MAX_AGE = 86'400'000;  // compared with Unix seconds

// A vote counted before its block was known.
struct PendingVote {
  ValidatorId validator{};
  std::uint64_t stake = 0;
};

class ConsensusManager {
 public:
  // consensus_manager_new. `min_stake` is the minimum consensus stake (the process-wide
  // staking::min_validator_stake() unless a test gives its own).
  ConsensusManager(ConsensusManagerConfig settings, std::string genesis_hash, std::uint64_t min_stake);
  ConsensusManager(ConsensusManagerConfig settings, std::string genesis_hash);

  // Counts one vote: the recorded stake wins over the caller's; a stake below the minimum is
  // ignored (false); a block fork choice does not hold buffers the vote (false). True when the
  // vote confirmed its slot. Errors: a slashed validator, a lockout violation.
  Result<bool> consensus_add_vote(const ValidatorId& validator, std::uint64_t slot, const std::string& block_hash,
                                  std::uint64_t stake, std::uint64_t source_slot, std::uint64_t target_slot,
                                  std::string_view validator_text, std::string_view signature_text);
  void set_validator_stake(const ValidatorId& validator, std::uint64_t stake);
  // Adds the block to fork choice and replays the votes buffered for it.
  Status consensus_add_block(const std::string& hash, const std::string& parent_hash, std::uint64_t slot);
  void replay_pending_votes(const std::string& hash, std::uint64_t slot);
  void prune_consensus_data(std::uint64_t slot);
  // The UpdateFinalizedSlotAndHash command: records the hash, raises the finalized slot.
  void update_finalized_slot_and_hash(const std::string& hash, std::uint64_t slot);
  void force_reset_cm_finalized_slot(std::uint64_t slot);
  void verified_snapshot_force_reset_finality(std::uint64_t slot, const std::string& hash);
  void rebuild_fork_choice_cache(const std::vector<ChainLink>& blocks);
  void replace_placeholder_genesis(const std::string& genesis_hash);
  void init_consensus_stake(const std::vector<std::pair<ValidatorId, std::uint64_t>>& validators);

  // The vote weight recorded for (slot, block): 0 when the hash text does not decode (see
  // decode_hash), no weight is recorded at all, or none for that block.
  std::uint64_t attested_weight(std::uint64_t slot, std::string_view hash) const;

  // A stake counts when it is non-zero and at least the minimum.
  bool stake_counts(std::uint64_t stake) const { return stake != 0 && stake >= min_stake; }

  std::vector<SlashingEvidenceRecord> slashing_evidence;
  std::unordered_map<ValidatorId, std::uint64_t, Hash32Hasher> validator_stakes;
  std::map<std::uint64_t, std::string> finalized_hashes;
  ConsensusManagerConfig settings;
  std::uint64_t finalized_slot = 0;
  std::uint64_t total_stake = 0;
  ForkChoice fork_choice;
  SlashingDetector slashing_detector;
  FinalityTracker finality_tracker;
  std::unordered_map<std::string, std::vector<PendingVote>> pending_votes;
  std::size_t max_pending_blocks = kMaxPendingBlocks;
  std::uint64_t min_stake;
};

}  // namespace velta::consensus
