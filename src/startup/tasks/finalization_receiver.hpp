#pragma once
// The finalization receiver: for every finalized slot the forwarder passes on, it checks the
// event against the engine's finalized branch, finds the block body (proposals, then the
// in-memory chain, then a catch-up), catches the local chain up to the slot, makes sure the
// body is in PROPOSED_BLOCKS and records the finalized hash in the consensus manager (the
// commit pipeline's hand-off), then marks the block's transactions finalized in the fabric.
// A finalized hash is recorded only once a body for that slot is present locally.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "blockchain/block.hpp"
#include "blockchain/state/chain_state.hpp"
#include "consensus/vote_actor.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "storage/proposed_blocks.hpp"
#include "util/result.hpp"
#include "vornic/engine/bft_engine.hpp"

namespace velta::storage {
class Database;
}
namespace velta::network {
class PeerManager;
}
namespace velta::tx_fabric {
class TxFabric;
}
namespace velta::runtime {
class TaskGroup;
}

namespace velta::startup {

inline constexpr auto kReceiverManagerLockTimeout = std::chrono::seconds(2);
inline constexpr auto kReceiverRepairProposedTimeout = std::chrono::milliseconds(500);

// What the receiver works with; an empty function takes the node's service.
struct FinalizationReceiverDeps {
  vornic::EngineHandle engine;
  std::shared_ptr<blockchain::ChainLock> chain;
  std::shared_ptr<const storage::Database> database;  // get_block_by_hash; may be null
  std::shared_ptr<network::PeerManager> peer_manager;  // may be null
  storage::ProposedBlocks* proposed = nullptr;         // null: PROPOSED_BLOCKS()
  std::function<consensus::ManagerHandle()> consensus_manager;
  std::function<std::shared_ptr<tx_fabric::TxFabric>()> fabric;
  std::function<bool()> restore_in_progress;
  // Catch-up toward a slot (reports nothing back).
  std::function<runtime::Task<void>(std::uint64_t target_slot)> slot_catch_up;
  // Block catch-up from one slot to another: the number of blocks applied, or an error.
  std::function<runtime::Task<Result<std::uint64_t>>(std::uint64_t from_slot, std::uint64_t to_slot)>
      block_sync_driver;
};

// Appends `block` to the slot's list of proposals unless a block of the same hash is there.
// True when appended.
bool append_proposed_block(storage::ProposedBlocksBySlot& proposed, std::uint64_t slot, const blockchain::Block& block);

// Handles one event (the body of one loop turn).
runtime::Task<void> handle_finalization_event(FinalizationReceiverDeps& deps, std::uint64_t slot,
                                              const std::string& block_hash);

// The task: one event at a time until the channel closes.
runtime::Task<void> finalization_receiver(std::shared_ptr<runtime::Channel<vornic::FinalizationEvent>> events,
                                          FinalizationReceiverDeps deps);

void spawn_finalization_receiver(runtime::TaskGroup& tasks,
                                 std::shared_ptr<runtime::Channel<vornic::FinalizationEvent>> events,
                                 FinalizationReceiverDeps deps);

}  // namespace velta::startup
