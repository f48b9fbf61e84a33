#pragma once
// What the block-production loop is given: this node's identity, the slot manager, the chain
// state, the validator set, and the neighbours it calls through injected functions (block
// generation with the proposal hand-off, the proposed-slot set, the stored latest block,
// and the services not yet present, each with a stated answer while absent).
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blockchain/block.hpp"
#include "blockchain/state/chain_state.hpp"
#include "genesis/validator_set.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "sync/slot_manager.hpp"
#include "util/result.hpp"
#include "vornic/validator_snapshot.hpp"

namespace velta::consensus {
class ConsensusManager;
using ManagerHandle = std::shared_ptr<runtime::RwLock<ConsensusManager>>;
}  // namespace velta::consensus

namespace velta::startup::production {

// One connected peer as the peer manager reports it: its node id, the validator identity
// (base58 public key) it resolves to, and whether it is live.
struct PeerRecord {
  std::string node_id;
  std::string validator_key;
  bool live = false;
};

struct PendingCheckpoint {
  std::uint64_t slot = 0;
  std::string hash;
  std::uint64_t signed_stake = 0;
  std::uint64_t total_stake = 0;
};

struct SignedStake {
  std::uint64_t signed_stake = 0;
  std::uint64_t total_stake = 0;
};

struct ProductionDeps {
  // This node's id text (compared with leader texts) and its identity public key.
  std::string node_id;
  std::array<std::uint8_t, 32> my_key{};

  // The production slot manager (fallback when no global one is registered).
  std::shared_ptr<sync::SlotManager> slot_manager;
  // The in-memory chain; null counts as an empty chain whose lock is always free.
  std::shared_ptr<blockchain::ChainLock> chain;
  // Source of the validator-snapshot channel when it does not exist yet.
  std::shared_ptr<runtime::RwLock<genesis::ValidatorSet>> validator_set;

  // Builds, stores and sends the block of `slot` (parent selection, generation, hand-off).
  std::function<runtime::Task<Result<blockchain::Block, std::string>>(std::uint64_t slot)>
      create_proposed_block_and_broadcast;
  // Whether this node already proposed `slot` (the lock-free proposed-slot set).
  std::function<bool(std::uint64_t slot)> slot_already_proposed;
  // The latest stored block (the ledger's latest-block record, else the main database's);
  // empty when there is none. Runs on the production runtime: keep it short.
  std::function<std::optional<blockchain::Block>()> latest_stored_block;
  // The genesis block the zombie repair appends to an empty chain.
  std::function<Result<blockchain::Block, std::string>()> build_genesis_block;
  // The transactions waiting for a block (the fabric's pending total); empty: 0.
  std::function<std::uint64_t()> pending_transactions;

  // Neighbours not present yet; an empty function gives the answer in brackets.
  std::function<std::optional<std::uint64_t>()> consensus_manager_finalized_slot;  // [none: 0]
  std::function<consensus::ManagerHandle()> consensus_manager;                     // [the registered one]
  std::function<std::optional<std::vector<PeerRecord>>()> peer_snapshot;          // [no peer manager]
  std::function<bool()> check_sync_lease;                                          // [sync::check_sync_lease]
  std::function<bool()> startup_sync_complete;                                     // [false]
  // The pending quorum checkpoint and its checks. [none; no signed stake; not canonical]
  std::function<std::optional<PendingCheckpoint>()> pending_quorum_checkpoint;
  std::function<void(std::uint64_t slot, const std::string& hash)> clear_pending_quorum_checkpoint;
  std::function<std::optional<SignedStake>(std::uint64_t slot, const std::string& hash)> checkpoint_signed_stake;
  std::function<runtime::Task<bool>(std::uint64_t slot, const std::string& hash)> checkpoint_is_local_canonical;
};

}  // namespace velta::startup::production
