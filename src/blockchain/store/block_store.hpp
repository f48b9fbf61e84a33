#pragma once
// Storing one block that extends the local tip: the preflight checks, execution (or reuse of
// this node's own dry run), the atomic account batch through the database writer, epoch
// transitions, the chain insert, the persistence tail, the fork-choice update and the start of
// a run over buffered successors.
//
// Lock order of one store: STORE_PERMIT (5 s) -> account commit gate (shared) ->
// BLOCKS_IN_FLIGHT entry -> chain read lock, three times -> execution with no chain lock ->
// chain write lock (5 s), held through the batch, the writer's acknowledgement and the chain
// insert -> QMX state lock -> balance-cache lock -> after the chain lock is released, the
// consensus manager lock (250 ms). Every guard is an object released in reverse order.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blockchain/block.hpp"
#include "blockchain/execution/block_execution.hpp"
#include "blockchain/state/chain_state.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "util/insertion_ordered_map.hpp"
#include "util/result.hpp"
#include "util/sharded_map.hpp"

namespace velta::runtime {
class TaskGroup;
}
namespace velta::storage {
class Database;
class DaridArozer;
class DbWriterSender;
}  // namespace velta::storage
namespace velta::contract {
class ContractStore;
}
namespace velta::tx_fabric {
class TxFabric;
}
namespace velta::consensus {
struct ChainLink;
}

namespace velta::blockchain {

class AddressIndexer;
class OrphanPool;

// ---- Process-wide state -------------------------------------------------------------------

// One store at a time past its preflight.
runtime::Semaphore& STORE_PERMIT();
// Hashes of blocks being applied right now (stores and buffered levels).
util::ShardedMap<std::string, bool>& BLOCKS_IN_FLIGHT();
// Hashes of blocks whose account batch is durable, oldest first (trimmed oldest first).
using CommittedBlockHashes = util::InsertionOrderedMap<std::string, bool>;
CommittedBlockHashes& ACCOUNTS_COMMITTED_BLOCKS();
// Hashes of blocks whose burned fees were counted (shared with the other insert paths).
util::ShardedMap<std::string, bool>& BURN_COUNTED_BLOCKS();

inline std::atomic<std::uint64_t> store_block_consecutive_mismatches{0};
inline std::atomic<std::uint64_t> verified_blocks{0};
inline constexpr std::uint64_t store_block_mismatch_limit = 50;
// Raised with a compare-and-swap maximum to each stored block's local index.
inline std::atomic<std::uint64_t> LATEST_LOCAL_BLOCK_INDEX{0};

// The last commit of a block with transactions, per phase, in microseconds.
struct BlockCommitGauges {
  std::atomic<std::uint64_t> preflight{0}, apply{0}, state_batch{0}, canonical{0}, persistence_tail{0}, consensus{0},
      total{0};
};
BlockCommitGauges& block_commit_gauges();

// Removes its hash from BLOCKS_IN_FLIGHT when it goes (if it inserted it).
class InFlightEntry {
 public:
  InFlightEntry() = default;
  explicit InFlightEntry(std::string hash) : hash_(std::move(hash)) {}
  InFlightEntry(InFlightEntry&& other) noexcept : hash_(std::exchange(other.hash_, std::nullopt)) {}
  InFlightEntry& operator=(InFlightEntry&&) = delete;
  InFlightEntry(const InFlightEntry&) = delete;
  ~InFlightEntry();
  // Claims `hash`; none when another task holds it.
  static std::optional<InFlightEntry> claim(const std::string& hash);

 private:
  std::optional<std::string> hash_;
};

// ---- Fork choice --------------------------------------------------------------------------

// The consensus manager held under its write lock; released when it goes.
class ForkChoiceLease {
 public:
  virtual ~ForkChoiceLease() = default;
  virtual Status add_block(const std::string& hash, const Block& block, std::uint64_t slot) = 0;
  virtual void rebuild(const std::vector<consensus::ChainLink>& history) = 0;
};

class ForkChoiceAccess {
 public:
  virtual ~ForkChoiceAccess() = default;
  // The manager's write lock within `timeout`, or none.
  virtual runtime::Task<std::unique_ptr<ForkChoiceLease>> try_lock_for(runtime::Duration timeout) = 0;
  // The "add_block" command to the vote actor.
  virtual void queue_add_block(const std::string& hash, const Block& block, std::uint64_t slot) = 0;
};

// The process-wide consensus manager and its vote actor; null when no manager is registered.
std::shared_ptr<ForkChoiceAccess> node_fork_choice_access();

// ---- Services -----------------------------------------------------------------------------

// What a store reaches. Null members are services the node does not run: no writer fails the
// store, no ledger ends the process, no fork choice logs a warning, the rest are skipped.
struct BlockStoreServices {
  std::shared_ptr<storage::Database> database;
  std::shared_ptr<ChainLock> chain;
  std::shared_ptr<contract::ContractStore> contracts;
  BlockExecutionServices execution;
  std::shared_ptr<storage::DaridArozer> ledger;
  const storage::DbWriterSender* db_writer = nullptr;
  // Owns every task a store starts (parent request, maintenance, buffered run, retry).
  runtime::TaskGroup* tasks = nullptr;
  std::shared_ptr<ForkChoiceAccess> fork_choice;
  // One in-block epoch transition; empty when no staking manager is installed.
  std::function<runtime::Task<Status>(std::uint64_t epoch)> apply_epoch_transition;
  std::shared_ptr<tx_fabric::TxFabric> fabric;
  std::shared_ptr<AddressIndexer> indexer;
  OrphanPool* orphans = nullptr;
  // Requests a missing parent from peers; empty: none is requested.
  std::function<runtime::Task<void>(std::string parent_hash)> request_missing_parent;
  // Pause before a retry run of the buffered blocks.
  runtime::Duration retry_delay = std::chrono::seconds(5);
};

// The node's own services (database, chain, writer, ledger, manager, staking, fabric,
// indexer, orphan pool), with every task owned by `tasks`.
std::shared_ptr<const BlockStoreServices> node_block_store_services(std::shared_ptr<storage::Database> database,
                                                                    std::shared_ptr<ChainLock> chain,
                                                                    std::shared_ptr<contract::ContractStore> contracts,
                                                                    runtime::TaskGroup& tasks);

// ---- The store ----------------------------------------------------------------------------

// Stores `block` when it extends the local tip. Success also for a block already stored or
// being stored; an error text otherwise.
runtime::Task<Status> store_and_process_block(const Block& block, std::shared_ptr<const BlockStoreServices> services);

// The index a block is stored under: tip + 1, or the block's own index when it lies at most
// 2,000 past tip + 1; on an empty chain 0 for index 0, else 1.
std::uint64_t store_local_index(std::optional<std::uint64_t> tip_index, std::uint64_t incoming_index);

// Writes meta_cf "burned_supply" (16 bytes big-endian) with a synced write; failures are
// logged only.
void save_burned_supply(const storage::Database& db, u128 burned);

}  // namespace velta::blockchain
