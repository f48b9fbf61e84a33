#pragma once
// The reorg quorum proof: a finalized checkpoint behind which at least two thirds of the
// consensus stake stand and which a canonical history carries, or nothing. Three proofs are
// tried in order: the exact finalized checkpoint the sources report, the signed vote pool,
// and a stake-backed historical ancestor.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "blockchain/state/chain_state.hpp"
#include "runtime/task.hpp"
#include "sync/repair_sources.hpp"
#include "sync/sync_peers.hpp"
#include "vornic/engine/quorum_threshold.hpp"

namespace velta::node {
struct NodeConfig;
}

namespace velta::sync {

using vornic::two_thirds_threshold;

inline constexpr std::size_t kVotePoolKeysExamined = 8;
inline constexpr std::size_t kHistoricalLocalBlocks = 256;
inline constexpr std::size_t kHistoricalCandidateSlots = 258;

// The staked configured validators (configured stake, else genesis stake), replaced by the
// published validator snapshot's staked entries, then the staked genesis validators not yet
// present. Every value is nonzero and at least the minimum validator stake.
StakeMap consensus_stake_map(const node::NodeConfig& config);

// Among the entries with stake >= threshold: the highest slot, then the higher stake.
std::optional<QuorumCheckpoint> best_stake_checkpoint(const std::map<SlotHash, std::uint64_t>& stakes,
                                                      std::uint64_t threshold, std::uint64_t total);

struct ReorgQuorumInputs {
  std::shared_ptr<const node::NodeConfig> config;
  std::shared_ptr<blockchain::ChainLock> chain;
  // The consensus stake map; consensus_stake_map(config) when empty.
  std::optional<StakeMap> stake_map;
  SyncRepairSources sources;
};

// The proof over the ranked candidates. With `for_local_rollback` an exact or vote-pool
// checkpoint must also lie on the local chain. Source probes and each slot's historical
// queries run together inside the calling task; no lock is held across a request.
runtime::Task<std::optional<QuorumCheckpoint>> prove_reorg_quorum(std::vector<SyncPeerCandidate> candidates,
                                                                  ReorgQuorumInputs inputs, bool for_local_rollback);
// Over the node's configuration, chain state and sources.
runtime::Task<std::optional<QuorumCheckpoint>> prove_reorg_quorum(std::vector<SyncPeerCandidate> candidates,
                                                                  bool for_local_rollback);

}  // namespace velta::sync
