#pragma once
// The consensus side of node assembly: the BFT engine over the persisted tower, the consensus
// manager seeded with the genesis validators and the in-memory chain, the finality channels,
// and the small tasks around them (start-up rehydration, the finalization forwarder, the
// PROPOSED_BLOCKS cleanup).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "blockchain/state/chain_state.hpp"
#include "consensus/manager.hpp"
#include "genesis/validator_set.hpp"
#include "node/assembly/node_state.hpp"
#include "runtime/channel.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "storage/db_writer.hpp"
#include "storage/proposed_blocks.hpp"
#include "vornic/engine/bft_engine.hpp"
#include "vornic/slot_tick.hpp"

namespace velta::runtime {
class TaskGroup;
}

namespace velta::node {

inline constexpr std::size_t kFinalizationChannelCapacity = 100;
inline constexpr std::size_t kProposedBlocksKeepSlots = 100;
inline constexpr std::size_t kProposedBlocksCleanupThreshold = 200;
inline constexpr auto kProposedBlocksCleanupPeriod = std::chrono::seconds(60);

using ValidatorSetHandle = std::shared_ptr<runtime::RwLock<genesis::ValidatorSet>>;
using FinalizationChannel = runtime::Channel<vornic::FinalizationEvent>;

struct ConsensusState {
  std::shared_ptr<NodeState> node_state;
  // Receiving end of the main finalization channel, fed by the forwarder.
  std::shared_ptr<FinalizationChannel> finalization_receiver;
  std::shared_ptr<vornic::SlotTickChannel> slot_tick_sender;
  std::shared_ptr<vornic::SlotTickChannel> slot_tick_receiver;
  vornic::EngineHandle engine;
};

// Builds the engine and the consensus state; never fails (problems are logged). The tasks it
// starts (vote actor, rehydration, forwarder, cleanup) and the engine's own work run in `tasks`.
runtime::Task<ConsensusState> init_consensus_state(std::shared_ptr<storage::Database> database,
                                                   std::shared_ptr<network::PeerManager> peer_manager,
                                                   storage::DbWriterSender writer, ValidatorSetHandle validator_set,
                                                   std::shared_ptr<blockchain::ChainLock> chain_state,
                                                   std::shared_ptr<contract::ContractStore> contract_storage,
                                                   std::shared_ptr<ShredExecutionAdapter> shred_adapter,
                                                   runtime::TaskGroup& tasks);

// "{VELTA_DATA_DIR or ./data}/validator_{node public key}/tower_state.bin".
std::string validator_data_dir();

// The first block's hash (logged), or 64 "0" with a warning for an empty chain. Takes the
// chain's write lock.
runtime::Task<std::string> genesis_hash_for_consensus(blockchain::ChainLock& chain);

// Logs whether the voting identity is a genesis validator; a mismatch is an error line, and a
// second one when the node id differs from the identity.
void log_identity_check(const std::string& identity, const std::string& node_id, bool genesis_validator);

// Restores the engine's tower from the tower file and the database records; ends with exactly
// one log line. A missing file restores nothing, whatever the database holds.
runtime::Task<void> restore_tower_state(vornic::VornicBft& engine, const std::string& path);

// Adds every block of the chain, first to last, to the manager's fork choice; a failure is
// logged (not for a block of index 0) and skipped. Returns the number added.
std::size_t replay_chain_into_fork_choice(consensus::ConsensusManager& manager, const blockchain::Blockchain& chain);

// Moves each engine finalization event onto the main channel until the engine channel closes.
runtime::Task<void> finalization_forwarder(std::shared_ptr<FinalizationChannel> engine_events,
                                           std::shared_ptr<FinalizationChannel> main_events);

// Above kProposedBlocksCleanupThreshold slots, keeps only the kProposedBlocksKeepSlots highest.
// Returns the number of slots removed.
std::size_t prune_proposed_blocks(storage::ProposedBlocksBySlot& proposed);
// Every 60 s (first check at once): prune_proposed_blocks under the map's write lock.
runtime::Task<void> proposed_blocks_cleanup(storage::ProposedBlocks& proposed);

}  // namespace velta::node
