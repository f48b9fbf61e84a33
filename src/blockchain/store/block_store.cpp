#include "blockchain/store/block_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "account/account_caches.hpp"
#include "blockchain/block_compact.hpp"
#include "blockchain/block_predicates.hpp"
#include "blockchain/block_structure.hpp"
#include "blockchain/execution/maradon.hpp"
#include "blockchain/log_target.hpp"
#include "blockchain/orphan_pool.hpp"
#include "blockchain/state/account_state_check.hpp"
#include "blockchain/state/block_undo.hpp"
#include "blockchain/recent_blockhash.hpp"
#include "blockchain/state/chain_helpers.hpp"
#include "blockchain/state/chain_insert.hpp"
#include "blockchain/state/chain_summary.hpp"
#include "blockchain/state/same_slot.hpp"
#include "blockchain/state/state_flags.hpp"
#include "blockchain/state/tx_dedup_window.hpp"
#include "blockchain/store/address_indexer.hpp"
#include "blockchain/store/buffered_blocks.hpp"
#include "blockchain/store/orphan_collector.hpp"
#include "blockchain/store/produced_block_results.hpp"
#include "blockchain/store/store_helpers.hpp"
#include "blockchain/store/store_side_updates.hpp"
#include "blockchain/execution/block_helpers.hpp"
#include "blockchain/execution/node_execution_services.hpp"
#include "account/replacement_gate.hpp"
#include "consensus/vote_actor.hpp"
#include "contract/storage/contract_store.hpp"
#include "contract/storage/token_state.hpp"
#include "staking/epoch_transition.hpp"
#include "blockchain/store/store_handles.hpp"
#include "storage/block_cache.hpp"
#include "storage/block_lookup.hpp"
#include "storage/commit_batch.hpp"
#include "storage/commit_records.hpp"
#include "storage/darid_arozer.hpp"
#include "storage/database.hpp"
#include "storage/db_writer.hpp"
#include "storage/ledger.hpp"
#include "storage/schema.hpp"
#include "runtime/task_group.hpp"
#include "transaction/canonical.hpp"
#include "tx_fabric/fabric.hpp"
#include "util/env.hpp"
#include "util/fatal.hpp"
#include "util/log.hpp"

namespace velta::blockchain {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kStoreTarget = kChainLogTarget;

std::string_view block_store_prefix(std::string_view text) { return text.substr(0, 8); }

bool block_store_genesis_like(const Block& block) {
  return block.previous_hash.empty() || block.previous_hash == std::string(64, '0');
}

std::uint64_t block_store_micros(std::chrono::steady_clock::duration d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

// Reports the store's duration on every way out.
struct BlockStoreHotPath {
  HotpathTimer timer{"store_and_process_block", 100ms};
  ~BlockStoreHotPath() { timer.check(); }
};

class NodeForkChoiceLease final : public ForkChoiceLease {
 public:
  explicit NodeForkChoiceLease(runtime::WriteGuard<consensus::ConsensusManager> guard) : guard_(std::move(guard)) {}
  Status add_block(const std::string& hash, const Block& block, std::uint64_t slot) override {
    return guard_->consensus_add_block(hash, block.previous_hash, slot);
  }
  void rebuild(const std::vector<consensus::ChainLink>& history) override { guard_->rebuild_fork_choice_cache(history); }

 private:
  runtime::WriteGuard<consensus::ConsensusManager> guard_;
};

class NodeForkChoiceAccess final : public ForkChoiceAccess {
 public:
  explicit NodeForkChoiceAccess(consensus::ManagerHandle manager) : manager_(std::move(manager)) {}
  runtime::Task<std::unique_ptr<ForkChoiceLease>> try_lock_for(runtime::Duration timeout) override {
    auto guard = co_await manager_->try_write_for(timeout);
    if (!guard) co_return nullptr;
    co_return std::make_unique<NodeForkChoiceLease>(std::move(*guard));
  }
  void queue_add_block(const std::string& hash, const Block& block, std::uint64_t) override {
    cm_add_block(hash, block.previous_hash, block.slot);
  }

 private:
  consensus::ManagerHandle manager_;
};


// The block's speculative fork with its account and key-value updates.
void block_store_stage_fork(const Block& block, const BlockApplyResult& result) {
  MaradonRegistry& registry = maradon_registry();
  const Bytes hash(block.hash.begin(), block.hash.end());
  create_speculative_fork(registry, hash, Bytes(block.previous_hash.begin(), block.previous_hash.end()), block.slot);
  if (auto fork = registry.fork(hash)) {
    for (const auto& [address, account] : result.accounts) {
      fork->account_updates.insert_or_assign(Bytes(address.begin(), address.end()), account);
    }
  }
  for (const auto& update : result.kv_updates) {
    if (auto put = maradon_fork_kv_put(registry, block.hash, update.key, update.value); !put) {
      VLOG_WARN(kStoreTarget, "{}", put.error());
    }
  }
}
}  // namespace

// ---- Process-wide state -------------------------------------------------------------------

runtime::Semaphore& STORE_PERMIT() {
  static runtime::Semaphore permit(1);
  return permit;
}
util::ShardedMap<std::string, bool>& BLOCKS_IN_FLIGHT() {
  static util::ShardedMap<std::string, bool> set;
  return set;
}
CommittedBlockHashes& ACCOUNTS_COMMITTED_BLOCKS() {
  static CommittedBlockHashes set;
  return set;
}
util::ShardedMap<std::string, bool>& BURN_COUNTED_BLOCKS() { return BURN_ACCOUNTED_BLOCKS(); }

BlockCommitGauges& block_commit_gauges() {
  static BlockCommitGauges gauges;
  return gauges;
}

InFlightEntry::~InFlightEntry() {
  if (hash_) BLOCKS_IN_FLIGHT().erase(*hash_);
}

std::optional<InFlightEntry> InFlightEntry::claim(const std::string& hash) {
  if (!BLOCKS_IN_FLIGHT().try_insert(hash, true)) return std::nullopt;
  return std::optional<InFlightEntry>(std::in_place, hash);
}

std::shared_ptr<ForkChoiceAccess> node_fork_choice_access() {
  auto manager = consensus::get_global_consensus_manager();
  if (!manager) return nullptr;
  return std::make_shared<NodeForkChoiceAccess>(std::move(manager));
}

std::shared_ptr<const BlockStoreServices> node_block_store_services(std::shared_ptr<storage::Database> database,
                                                                    std::shared_ptr<ChainLock> chain,
                                                                    std::shared_ptr<contract::ContractStore> contracts,
                                                                    runtime::TaskGroup& tasks) {
  auto services = std::make_shared<BlockStoreServices>();
  services->execution = node_block_execution_services(database, chain);
  services->database = std::move(database);
  services->chain = std::move(chain);
  services->contracts = std::move(contracts);
  services->ledger = ultra_ledger_handle();
  services->db_writer = storage::DB_WRITER.get();
  services->tasks = &tasks;
  services->fork_choice = node_fork_choice_access();
  if (auto manager = staking_manager_handle()) {
    services->apply_epoch_transition = [manager](std::uint64_t epoch) -> runtime::Task<Status> {
      co_return co_await staking::apply_epoch_transition(*manager, epoch);
    };
  }
  services->fabric = tx_fabric::global_tx_fabric();
  services->indexer = indexer_handle();
  services->orphans = &global_orphan_pool();
  services->request_missing_parent = [](std::string parent_hash) -> runtime::Task<void> {
    auto requesting = request_missing_parent(std::move(parent_hash));
    co_await std::move(requesting);
  };
  return services;
}

std::uint64_t store_local_index(std::optional<std::uint64_t> tip_index, std::uint64_t incoming_index) {
  if (!tip_index) return incoming_index == 0 ? 0 : 1;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t next = *tip_index == kMax ? kMax : *tip_index + 1;
  const std::uint64_t far = next > kMax - kMaxAcceptedIndexGap ? kMax : next + kMaxAcceptedIndexGap;
  if (incoming_index > next && incoming_index <= far) return incoming_index;
  return next;
}

void save_burned_supply(const storage::Database& database, u128 burned) {
  storage::Store& db = database.db();
  storage::ColumnFamily meta = db.cf(storage::META_CF);
  if (meta == nullptr) {
    VLOG_ERROR(kStoreTarget, "[DB] save_burned_supply: META_CF handle not found!");
    return;
  }
  std::array<std::uint8_t, 16> bytes{};
  for (int i = 15; i >= 0; --i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(burned & 0xff);
    burned >>= 8;
  }
  if (auto st = db.put(meta, storage::META_BURNED_SUPPLY, bytes, storage::WriteMode::Sync); !st) {
    VLOG_ERROR(kStoreTarget, "Failed to persist burned_supply: {}", st.error());
    return;
  }
  VLOG_DEBUG(kStoreTarget, "[DB] save_burned_supply({}) written to META_CF with sync=true", velta::u128_to_string(load_burned_supply(db)));
}

// ---- Background tasks ---------------------------------------------------------------------

namespace {

std::atomic<bool> LEDGER_MAINTENANCE_RUNNING{false};

// Clears a one-at-a-time flag on every way out, cancellation included.
struct BlockStoreFlagRelease {
  std::atomic<bool>* flag;
  ~BlockStoreFlagRelease() { flag->store(false); }
};

runtime::Task<void> ledger_maintenance_task(std::shared_ptr<storage::DaridArozer> ledger, std::uint64_t slot) {
  bool expected = false;
  if (!LEDGER_MAINTENANCE_RUNNING.compare_exchange_strong(expected, true)) co_return;
  storage::ChainStatus status;
  {
    BlockStoreFlagRelease release{&LEDGER_MAINTENANCE_RUNNING};
    status = co_await ledger->ledger_optimization_cycle(slot);
  }
  if (!status) {
    VLOG_WARN(kStoreTarget, "[LEDGER MAINTENANCE] background optimization failed at slot {}: {}", slot,
              status.error().to_string());
  }
}

void spawn_ledger_maintenance(const BlockStoreServices& services, std::uint64_t slot) {
  if (services.tasks == nullptr || !services.ledger) return;
  services.tasks->try_spawn(ledger_maintenance_task(services.ledger, slot));
}

void spawn_missing_parent_request(const BlockStoreServices& services, std::string parent_hash) {
  if (services.tasks == nullptr || !services.request_missing_parent) return;
  services.tasks->try_spawn(services.request_missing_parent(std::move(parent_hash)));
}

// ---- Fork choice --------------------------------------------------------------------------

bool block_store_parent_missing(const Status& status) {
  return !status && status.error().find("Parent block") != std::string::npos;
}

runtime::Task<std::optional<Block>> repair_find_ancestor(const BlockStoreServices& services, const std::string& wanted,
                                                         std::uint64_t cursor) {
  std::optional<std::uint64_t> index;
  {
    auto chain = co_await services.chain->read();
    if (auto it = chain->block_index_by_hash().find(wanted); it != chain->block_index_by_hash().end()) {
      index = it->second;
    }
  }
  if (index && services.ledger) {
    if (auto found = co_await services.ledger->get_ledger_block(*index); found && found->hash == wanted) {
      co_return std::move(*found);
    }
  }
  if (services.database) {
    if (auto found = storage::get_block_by_hash(*services.database, wanted)) co_return found;
  }
  if (cursor > 0 && services.ledger) {
    if (auto found = co_await services.ledger->get_ledger_block(cursor); found && found->hash == wanted) {
      VLOG_INFO(kStoreTarget, "[CONSENSUS REPAIR] Found ancestor by Index heuristic: {} (Hash matched)", found->index);
      co_return std::move(*found);
    }
  }
  co_return std::nullopt;
}

runtime::Task<void> update_fork_choice(const BlockStoreServices& services, const Block& block) {
  if (!services.fork_choice) {
    VLOG_WARN(kStoreTarget,
              "[CONSENSUS] Global ConsensusManager not initialized - skipping fork choice update for block {}",
              block.index);
    co_return;
  }
  ForkChoiceAccess& access = *services.fork_choice;
  {
    auto lease = co_await access.try_lock_for(consensus::STORE_CM_WRITE_TIMEOUT);
    if (!lease) {
      VLOG_DEBUG(kStoreTarget,
                 "[STORE] CM write lock timeout (250ms) for block {} - queueing fork-choice update via actor",
                 block.index);
      access.queue_add_block(block.hash, block, block.slot);
      co_return;
    }
    auto added = lease->add_block(block.hash, block, block.slot);
    if (added) {
      VLOG_DEBUG(kStoreTarget, "[CONSENSUS] Added block {} (slot {}) to fork choice", block.index, block.slot);
      co_return;
    }
    VLOG_INFO(kStoreTarget, "[CONSENSUS] Failed to add block {} (slot {}) to consensus manager: {}", block.index,
              block.slot, added.error());
    if (!block_store_parent_missing(added)) co_return;
    VLOG_INFO(kStoreTarget, "[CONSENSUS REPAIR] Attempting to bridge gap for block {} (slot {})...", block.index,
              block.slot);
  }
  std::vector<Block> ancestors;
  std::string wanted = block.previous_hash;
  std::uint64_t cursor = block.index == 0 ? 0 : block.index - 1;
  constexpr std::size_t kMaxRepairSteps = 30;
  while (ancestors.size() < kMaxRepairSteps && !wanted.empty() && wanted != std::string(64, '0')) {
    auto found = co_await repair_find_ancestor(services, wanted, cursor);
    if (!found) {
      VLOG_DEBUG(kStoreTarget, "[CONSENSUS REPAIR] Ancestor hash {} not found. Cannot bridge gap.",
                 block_store_prefix(wanted));
      break;
    }
    wanted = found->previous_hash;
    if (found->index != 0) cursor = found->index - 1;
    ancestors.push_back(std::move(*found));
  }
  std::vector<consensus::ChainLink> history;
  {
    auto chain = co_await services.chain->read();
    history.reserve(chain->chain.size());
    for (const auto& b : chain->chain) history.push_back(consensus::ChainLink{b.hash, b.previous_hash, b.slot});
  }
  auto lease = co_await access.try_lock_for(consensus::STORE_CM_WRITE_TIMEOUT);
  if (!lease) {
    VLOG_DEBUG(kStoreTarget,
               "[STORE] CM reacquire timeout during repair for block {} - queueing fork-choice update via actor",
               block.index);
    access.queue_add_block(block.hash, block, block.slot);
    co_return;
  }
  std::vector<const Block*> pending;
  const Block* base = nullptr;
  for (const auto& ancestor : ancestors) {
    auto added = lease->add_block(ancestor.hash, ancestor, ancestor.slot);
    if (added) {
      base = &ancestor;
      break;
    }
    if (block_store_parent_missing(added)) {
      pending.push_back(&ancestor);
      continue;
    }
    VLOG_INFO(kStoreTarget, "[CONSENSUS REPAIR] Ancestor {} rejected: {}", ancestor.index, added.error());
    break;
  }
  if (base == nullptr) {
    VLOG_WARN(kStoreTarget,
              "[CONSENSUS REPAIR] Missing cached ancestor for block {} (parent {}). Rebuilding fork-choice cache "
              "from local materialized history.",
              block.index, block_store_prefix(block.previous_hash));
    lease->rebuild(history);
    co_return;
  }
  VLOG_INFO(kStoreTarget, "[CONSENSUS REPAIR] Found connected base at block {} (slot {}). Applying stack...",
            base->index, base->slot);
  std::size_t restored = 0;
  for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
    const Block& ancestor = **it;
    if (auto added = lease->add_block(ancestor.hash, ancestor, ancestor.slot); added) {
      ++restored;
    } else {
      VLOG_INFO(kStoreTarget, "[CONSENSUS REPAIR] Stack apply failed at block {}: {}", ancestor.index, added.error());
    }
  }
  VLOG_INFO(kStoreTarget, "[CONSENSUS REPAIR] Restored {} branch blocks.", restored);
  if (auto added = lease->add_block(block.hash, block, block.slot); added) {
    VLOG_INFO(kStoreTarget, "[CONSENSUS REPAIR] Successfully processed block {} after repair.", block.index);
  } else {
    VLOG_ERROR(kStoreTarget, "[CONSENSUS REPAIR] Failed to add original block {} after repair: {}", block.index,
               added.error());
  }
}

// ---- Commit -------------------------------------------------------------------------------

// Sends the batch to the writer and waits for its answer; the error text for the store.
runtime::Task<Status> block_store_commit_batch(const BlockStoreServices& services, storage::WriteBatch batch,
                                               std::uint64_t index) {
  if (services.db_writer == nullptr || !services.db_writer->valid()) {
    VLOG_WARN(kStoreTarget, "DB_WRITER not initialised - skipping batch write for block {}", index);
    co_return Err("DB_WRITER not initialised");
  }
  auto [ack, receiver] = storage::make_write_ack();
  storage::DbWriterCommand command = storage::ApplyBatchAck{std::move(batch), std::move(ack)};
  if (auto sent = co_await services.db_writer->send_async(command); !sent) {
    VLOG_ERROR(kStoreTarget, "DB_WRITER channel closed while sending ApplyBatchAck for block {}: {}", index,
               "channel closed");
    co_return Err(std::string("DB_WRITER channel closed: channel closed"));
  }
  const storage::AckOutcome outcome = co_await receiver.wait_async();
  if (outcome.written()) {
    VLOG_DEBUG(kStoreTarget, "ApplyBatchAck OK for block {}", index);
    co_return Status{};
  }
  if (outcome.status == storage::AckStatus::Failed) {
    VLOG_ERROR(kStoreTarget, "DB_WRITER ApplyBatchAck failed for block {}: {}", index, outcome.error);
    co_return Err(fmt::format("DB_WRITER ApplyBatchAck failed: {}", outcome.error));
  }
  VLOG_ERROR(kStoreTarget, "DB_WRITER ack channel dropped for block {}: {}", index, outcome.error);
  co_return Err(fmt::format("DB_WRITER ack channel dropped: {}", outcome.error));
}

runtime::Task<void> block_store_write_through(const std::map<std::string, account::AccountData>& updates,
                                              const std::vector<std::string>& touched,
                                              const std::set<std::string>& evm_touched, std::uint64_t index) {
  if (touched.empty()) co_return;
  auto cache = co_await account::ACCOUNT_BALANCE_CACHE().write();
  for (const auto& key : touched) cache->remove(key);
  auto& accounts = account::ACCOUNTS();
  for (const auto& key : touched) {
    auto update = updates.find(key);
    if (evm_touched.contains(key) || update == updates.end()) {
      accounts.remove(key);
    } else {
      accounts.insert(key, account::make_account_entry(update->second));
    }
  }
  VLOG_INFO(kStoreTarget, "Write-through updated {} account balances for block {} txs", touched.size(), index);
}

runtime::Task<Status> block_store_epoch_step(const BlockStoreServices& services, const Block& block) {
  const std::uint64_t activation = staking_atomic_activation_slot();
  if (activation == std::numeric_limits<std::uint64_t>::max() || block.slot < activation || !services.database) {
    co_return Status{};
  }
  auto parent = storage::get_block_by_hash(*services.database, block.previous_hash);
  if (!parent) co_return Status{};
  auto epochs = epochs_crossed(parent->slot, block.slot);
  if (epochs.empty() || !services.apply_epoch_transition) co_return Status{};
  for (std::uint64_t epoch : epochs) {
    auto applied = co_await services.apply_epoch_transition(epoch);
    if (applied) {
      VLOG_INFO(kStoreTarget, "[ATOMIC-STAKING] Applied in-block epoch {} transition at block {} slot {}", epoch,
                block.index, block.slot);
      continue;
    }
    std::string failure =
        fmt::format("[ATOMIC-STAKING] in-block epoch transition failed for epoch {} at block {} slot {}: {}", epoch,
                    block.index, block.slot, applied.error());
    VLOG_ERROR(kStoreTarget, "{}", failure);
    mark_account_state_untrusted(failure);
    divergence_escape_hatch(failure);
    co_return Err(std::move(failure));
  }
  // No validator directory runs in this node yet: there is no validator set to refresh.
  co_return Status{};
}

}  // namespace

// ---- The store ----------------------------------------------------------------------------

runtime::Task<Status> store_and_process_block(const Block& block, std::shared_ptr<const BlockStoreServices> handle) {
  const BlockStoreServices& services = *handle;
  using SteadyClock = std::chrono::steady_clock;
  const auto started = SteadyClock::now();
  VLOG_DEBUG(kStoreTarget, "[STORE] store_and_process_block called for block {}", block.index);
  BlockStoreHotPath hot_path;

  if (auto valid = validate_block_structure(block); !valid) {
    co_return Err(fmt::format("Block lightweight validation failed before store/apply: {}", valid.error()));
  }
  auto permit = co_await STORE_PERMIT().try_acquire_for(5s);
  if (!permit) {
    co_return Err(fmt::format("store concurrency permit timed out for slot {} hash {}", block.slot,
                              block_store_prefix(block.hash)));
  }
  auto gate = co_await account::account_replacement_read_permit();
  if (!gate) co_return Err(std::string(kCanonicalCommitsDisabledError));
  auto in_flight = InFlightEntry::claim(block.hash);
  if (!in_flight) {
    VLOG_INFO(kStoreTarget, "[FIX-10] Block {} already being applied by another task. Skipping.",
              block_store_prefix(block.hash));
    co_return Status{};
  }
  if (!services.ledger) {
    util::fatal_error("LedgerDB", "Darid-Arozer not initialized! Call initialize_ultra_ledger() first.", 1);
  }
  {
    auto chain = co_await services.chain->read();
    if (chain_has_materialized_block(*chain, block.hash)) {
      VLOG_INFO(kStoreTarget, "[FIX-15] Duplicate block hash {} already in chain. Skipping re-store.",
                block_store_prefix(block.hash));
      co_return Status{};
    }
  }
  if (auto stored = co_await services.ledger->get_ledger_block(block.index); stored) {
    if (stored->hash == block.hash && block_has_materialized_body(*stored)) {
      VLOG_INFO(kStoreTarget, "[FIX-15] Duplicate block {} (same hash) in darid-arozer. Skipping.", block.index);
      co_return Status{};
    }
    VLOG_INFO(kStoreTarget,
              "[FIX-15] Index {} collision: existing hash={} vs incoming hash={} (slot {}). Foreign block — will be "
              "re-indexed locally.",
              block.index, block_store_prefix(stored->hash), block_store_prefix(block.hash), block.slot);
  }

  // Parent lookup.
  const bool genesis_like = block_store_genesis_like(block);
  std::optional<std::string> local_tip_hash;
  std::optional<Block> parent;
  bool parent_known = false;
  VLOG_TRACE(kStoreTarget, "[STORE] Acquiring blockchain READ lock for block {}...", block.index);
  {
    auto chain = co_await services.chain->try_read_for(2s);
    if (!chain) {
      VLOG_ERROR(kStoreTarget, "[STORE] Read lock timed out (2s) for block {} - aborting store", block.index);
      co_return Err("Blockchain read lock timeout in store_and_process_block");
    }
    VLOG_TRACE(kStoreTarget, "[STORE] Acquired blockchain READ lock for block {}", block.index);
    if (!(*chain)->chain.empty()) local_tip_hash = (*chain)->chain.back().hash;
    if (!genesis_like) {
      parent_known = (*chain)->block_index_by_hash().contains(block.previous_hash);
      for (auto it = (*chain)->chain.rbegin(); it != (*chain)->chain.rend(); ++it) {
        if (it->hash == block.previous_hash) {
          parent = *it;
          parent_known = true;
          break;
        }
      }
    }
  }
  if (!genesis_like && !parent_known) {
    const bool fresh = services.orphans != nullptr && services.orphans->insert_orphan(block, "store-and-process");
    if (fresh) {
      VLOG_WARN(kStoreTarget, "[STORE] Parent {} not found for slot {} hash {}; queued as orphan and requesting parent",
                block_store_prefix(block.previous_hash), block.slot, block_store_prefix(block.hash));
    } else {
      VLOG_DEBUG(kStoreTarget, "[STORE] Parent {} still missing for slot {} hash {}; orphan already queued",
                 block_store_prefix(block.previous_hash), block.slot, block_store_prefix(block.hash));
    }
    spawn_missing_parent_request(services, block.previous_hash);
    co_return Err(fmt::format("Missing parent {} for block slot {} hash {}", block_store_prefix(block.previous_hash),
                              block.slot, block_store_prefix(block.hash)));
  }
  if (!genesis_like && !local_tip_hash) {
    co_return Err(fmt::format("Cannot apply non-genesis block slot {} without a local tip", block.slot));
  }
  if (!genesis_like && block.previous_hash != *local_tip_hash) {
    VLOG_WARN(kStoreTarget, "[STORE] Refusing non-tip block before apply: slot={} hash={} parent={} local_tip={}",
              block.slot, block_store_prefix(block.hash), block_store_prefix(block.previous_hash),
              block_store_prefix(*local_tip_hash));
    co_return Err(fmt::format("Parent not local tip for block slot {} hash {}", block.slot, block_store_prefix(block.hash)));
  }
  {
    std::optional<SameSlotVerdict> verdict;
    {
      auto chain = co_await services.chain->try_read_for(2s);
      if (!chain) {
        VLOG_WARN(kStoreTarget, "[STORE] Read lock timed out during same-slot preflight for block slot {} hash {}",
                  block.slot, block_store_prefix(block.hash));
        co_return Err("same-slot preflight lock timeout");
      }
      verdict = classify_same_slot(**chain, block);
    }
    const std::string leader =
        verdict->expected_leader ? fmt::format("Some({})", block_store_prefix(*verdict->expected_leader)) : "None";
    switch (verdict->kind) {
      case SameSlotVerdict::Kind::NoConflict:
        break;
      case SameSlotVerdict::Kind::SameBlock:
        VLOG_INFO(kStoreTarget, "[STORE] Same-slot duplicate block already committed: slot={} hash={}", block.slot,
                  block_store_prefix(block.hash));
        co_return Status{};
      case SameSlotVerdict::Kind::KeepExisting:
        VLOG_WARN(kStoreTarget,
                  "[STORE] Rejecting same-slot competing block before execution: slot={} existing={} incoming={} "
                  "leader={}",
                  block.slot, block_store_prefix(verdict->existing_hash), block_store_prefix(block.hash), leader);
        co_return Status{};
      case SameSlotVerdict::Kind::PreferIncoming:
        VLOG_WARN(kStoreTarget,
                  "[STORE] Same-slot incoming block would replace existing but requires explicit reorg: slot={} "
                  "existing={} incoming={} leader={}",
                  block.slot, block_store_prefix(verdict->existing_hash), block_store_prefix(block.hash), leader);
        divergence_escape_hatch("same-slot conflict before execution");
        co_return Err("same-slot conflict requires reorg/snapshot sync");
    }
  }
  VLOG_DEBUG(kStoreTarget, "store_event: block_index={} block_slot={} parent_slot={} parent_hash={} leader={} tx_count={}",
            block.index, block.slot, parent ? std::to_string(parent->slot) : std::string("?"),
            block_store_prefix(block.previous_hash), block_store_prefix(block.leader_pubkey), block.transactions.size());
  const auto execution_started = SteadyClock::now();
  const std::uint64_t preflight_us = block_store_micros(execution_started - started);

  // Execution, or this node's own dry run.
  std::optional<BlockApplyResult> result;
  if (auto cached = take_leader_apply_result(block)) {
    if (leader_dry_run_compatible(block, *cached)) {
      cached->block_hash = block.hash;
      register_block_in_dedup_window(block, services.execution.dedup_cache != nullptr ? *services.execution.dedup_cache
                                                                                       : ANCESTOR_TX_CACHE());
      VLOG_DEBUG(kStoreTarget, "[LEADER APPLY CACHE] reused dry-run for block {} slot {} txs={}", block.index,
                block.slot, block.transactions.size());
      result = std::move(*cached);
    } else {
      VLOG_WARN(kStoreTarget,
                "[LEADER APPLY CACHE] rejected incompatible dry-run for block {} slot {}; executing canonical apply",
                block.index, block.slot);
    }
  }
  if (!result) {
    BlockExecutionOptions options;
    options.parent = parent ? &*parent : nullptr;
    options.check_db_replay = true;
    auto applied = co_await apply_block(block, options, services.execution);
    if (!applied) co_return Err(fmt::format("Block application failed: {}", applied.error().to_string()));
    result = std::move(*applied);
  }
  const auto state_started = SteadyClock::now();
  const std::uint64_t apply_us = block_store_micros(state_started - execution_started);

  // State-root check.
  if (!block.state_root) {
    VLOG_WARN(kStoreTarget, "Block {} has no state_root committed. Validation skipped (Legacy Weakness).", block.index);
  } else if (*block.state_root == result->state_root) {
    const std::uint64_t ended_run = store_block_consecutive_mismatches.exchange(0);
    verified_blocks.fetch_add(1);
    if (ended_run != 0) {
      VLOG_INFO(kStoreTarget,
                "[STORE] State root CONVERGED for block {} after {} consecutive mismatches. Account writes resuming "
                "normally.",
                block.index, ended_run);
    }
    VLOG_DEBUG(kStoreTarget, "State Root Verified for block {}: {}", block.index, result->state_root);
  } else {
    const std::uint64_t n = store_block_consecutive_mismatches.fetch_add(1) + 1;
    const std::string parent_root = parent && parent->state_root ? *parent->state_root : std::string("NONE/unknown");
    VLOG_WARN(kStoreTarget, "[FIX-DET-2] State root mismatch for block {} (slot {}): expected={}, local={}, parent_sr={} [{}/{}].",
              block.index, block.slot, std::string_view(*block.state_root).substr(0, 12),
              std::string_view(result->state_root).substr(0, 12), parent_root, n, store_block_mismatch_limit);
    if (n >= store_block_mismatch_limit) {
      divergence_escape_hatch(fmt::format("{} consecutive state-root mismatches at block {} (slot {})", n, block.index,
                                          block.slot));
    }
    // A block whose declared root is not the root its execution gives is not stored.
    co_return Err(fmt::format("state root mismatch for block {} slot {}: declared {} computed {}", block.index,
                              block.slot, *block.state_root, result->state_root));
  }

  // Canonical commit lock.
  auto chain = co_await services.chain->try_write_for(5s);
  if (!chain) {
    ACCOUNTS_COMMITTED_BLOCKS().erase(block.hash);
    co_return Err(fmt::format("canonical commit lock timed out for block {} slot {}", block.index, block.slot));
  }
  std::optional<std::uint64_t> tip_index;
  std::string tip_hash;
  if (!(*chain)->chain.empty()) {
    tip_index = (*chain)->chain.back().index;
    tip_hash = (*chain)->chain.back().hash;
  }
  const bool parent_changed = genesis_like ? (tip_index && block.index != 0)
                                           : (!tip_index || block.previous_hash != tip_hash);
  if (parent_changed) {
    VLOG_WARN(kStoreTarget,
              "[STORE ATOMICITY] Canonical parent changed during dry-run; refusing all state writes: slot={} hash={} "
              "parent={} current_tip={}",
              block.slot, block_store_prefix(block.hash), block_store_prefix(block.previous_hash),
              tip_index ? block_store_prefix(tip_hash) : std::string_view("NONE"));
    ACCOUNTS_COMMITTED_BLOCKS().erase(block.hash);
    co_return Err(fmt::format("canonical parent changed during block dry-run for slot {}", block.slot));
  }
  const std::uint64_t local_index = store_local_index(tip_index, block.index);
  Block indexed = block;
  indexed.index = local_index;
  auto durable = encode_block_record(indexed);
  if (!durable) co_return Err(fmt::format("failed to serialize durable block for atomic commit: {}", durable.error().message));
  auto delta_record = verify_apply_result_state_root(indexed, *result);
  Result<Bytes> delta_bytes = delta_record ? serialize_state_delta(*delta_record) : Result<Bytes>(Err(delta_record.error()));
  if (!delta_bytes) {
    co_return Err(fmt::format("failed to prepare authenticated state delta for block {}: {}", block.index,
                              delta_bytes.error()));
  }
  if (!result->staking_ops.empty()) {
    co_return Err(fmt::format(
        "refusing block {} before persistence: {} staking operation(s) are outside the atomic canonical block batch",
        block.index, result->staking_ops.size()));
  }
  std::vector<std::string> touched;
  for (const auto& [key, _] : result->accounts) touched.push_back(key);
  const auto evm_addresses = evm_touched_addresses(result->evm_changes);
  const std::set<std::string> evm_touched(evm_addresses.begin(), evm_addresses.end());
  for (const auto& address : evm_addresses) {
    if (std::find(touched.begin(), touched.end(), address) == touched.end()) touched.push_back(address);
  }
  std::optional<Bytes> undo_bytes;
  if (auto undo = encode_undo_block(build_undo_block(*result)); undo) {
    undo_bytes = std::move(*undo);
  } else {
    VLOG_ERROR(kStoreTarget, "[UNDO] Failed to serialize UndoBlock: {}", undo.error());
  }

  // The account batch.
  storage::BlockCommitInput input;
  input.db = services.database->db_handle();
  input.account_updates = std::map<std::string, account::AccountData>(result->accounts.begin(), result->accounts.end());
  input.kv_updates = result->kv_updates;
  input.contract_records = result->contract_deployments;
  input.block_hash = block.hash;
  input.evm_writes = result->evm_changes;
  input.evm_logs = result->evm_logs;
  input.undo_key = block.hash;
  input.undo_block = std::move(undo_bytes);
  input.state_delta = std::move(*delta_bytes);
  input.index = local_index;
  input.slot = block.slot;
  input.committed_hash = block.hash;
  input.confirmed_transactions = block.transactions;
  input.durable_block = std::move(*durable);
  // Arguments are bound before each await (GCC 12 destroys temporaries in one twice).
  auto building = storage::build_block_commit_batch_blocking(std::move(input));
  auto batch = co_await std::move(building);
  if (!batch) co_return Err(std::move(batch).error());
  auto committing = block_store_commit_batch(services, std::move(*batch), block.index);
  if (auto committed = co_await std::move(committing); !committed) {
    co_return committed;
  }
  mark_account_state_trusted("block account batch committed");
  if (services.contracts) {
    for (const auto& contract : result->contract_deployments) co_await contract::store_contract(*services.contracts, contract);
  }
  if (!result->kv_updates.empty()) {
    if (auto qmx = contract::qmx_program_state()) {
      auto state = co_await qmx->write();
      refresh_qmx_state_from_kv(*state, result->kv_updates);
    }
  }
  block_store_stage_fork(block, *result);
  ACCOUNTS_COMMITTED_BLOCKS().try_insert(block.hash, true);
  VLOG_DEBUG(kStoreTarget, "[FIX-7A] Block {} (slot {}) accounts durably committed", block.index, block.slot);
  co_await block_store_write_through(result->accounts, touched, evm_touched, block.index);

  if (auto epochs = co_await block_store_epoch_step(services, block); !epochs) co_return epochs;

  // Chain insert.
  const auto canonical_started = SteadyClock::now();
  const std::uint64_t state_batch_us = block_store_micros(canonical_started - state_started);
  if (!add_block_to_chain(*chain, block)) {
    if (chain_has_materialized_block(**chain, block.hash)) {
      VLOG_WARN(kStoreTarget,
                "[StoreAndProcess] Block #{} (hash={}) already committed in chain -- DB writes are idempotent, "
                "continuing",
                block.index, block_store_prefix(block.hash));
      co_return Status{};
    }
    divergence_escape_hatch(fmt::format("store_and_process_block applied block {} slot {} but canonical chain rejected hash {}",
                                        block.index, block.slot, block_store_prefix(block.hash)));
    co_return Err(fmt::format("Canonical chain rejected block {} slot {} after apply; requested emergency resync",
                              block.index, block.slot));
  }
  Blockchain& state = **chain;
  for (const auto& hash : result->executed_tx_hashes) APPLIED_TX_HASHES().try_insert(hash, true);
  state.processed_transactions += block.transactions.size();
  if (block.slot > state.current_slot) state.current_slot = note_materialized_ledger_slot(block.slot, "apply-block-commit");
  std::uint64_t chain_index = state.chain.empty() ? block.index : state.chain.back().index;
  if (chain_index == 0 && block.previous_hash != std::string(64, '0')) {
    if (auto it = state.block_index_by_hash().find(block.previous_hash); it != state.block_index_by_hash().end()) {
      chain_index = it->second + 1;
      VLOG_WARN(kStoreTarget, "Corrected incoming block index 0 -> {} using parent mapping", chain_index);
    }
  }
  state.index_block_hash(block.hash, chain_index);
  state.latest_block_hash = block.hash;
  self_heal_latest_block_hash(*chain);
  raise_to(LATEST_LOCAL_BLOCK_INDEX, chain_index);
  for (const auto& [address, data] : result->accounts) {
    state.balances[address] = data.balance;
    VLOG_TRACE(kStoreTarget, "[StoreAndProcess] Updated balance for {}: {}", address, velta::u128_to_string(data.balance));
  }
  if (!result->accounts.empty()) {
    VLOG_DEBUG(kStoreTarget, "[StoreAndProcess] Updated {} balances in memory for block {}", result->accounts.size(),
               block.index);
  }
  if (result->burned_fees > 0 && BURN_COUNTED_BLOCKS().try_insert(block.hash, true)) {
    state.burned_supply += result->burned_fees;
    state.total_supply = state.total_supply > result->burned_fees ? state.total_supply - result->burned_fees : 0;
    save_burned_supply(*services.database, state.burned_supply);
    VLOG_INFO(kStoreTarget, "[StoreAndProcess] Burned {} fees for block {} (total burned: {})",
              velta::u128_to_string(result->burned_fees), block.index, velta::u128_to_string(state.burned_supply));
  }
  raise_to(HIGHEST_BLOCK_SLOT, block.slot);
  publish_chain_summary(*chain);
  VLOG_DEBUG(kStoreTarget, "[StoreAndProcess] Releasing blockchain lock");
  chain.reset();
  const auto tail_started = SteadyClock::now();
  const std::uint64_t canonical_us = block_store_micros(tail_started - canonical_started);

  // Persistence tail.
  if (services.indexer) {
    index_block(*services.indexer, indexed_block_entry(block, local_index));
    write_address_index_keys(*services.indexer, indexed_block_transactions(block, local_index));
  }
  if (!block.transactions.empty() && services.fabric) {
    if (std::size_t removed = purge_fabric_transactions(*services.fabric, block_tx_keys(block)); removed > 0) {
      VLOG_INFO(kStoreTarget, "[FABRIC-PURGE] Removed {} confirmed TXs from fabric lanes after block {} apply", removed,
                block.index);
    }
  }
  storage::cache_block(std::move(indexed));
  services.ledger->blocks_stored.fetch_add(1);
  spawn_ledger_maintenance(services, block.slot);
  VLOG_INFO(kStoreTarget, "Stored block {} with {} txs using darid-arozer", block.index, block.transactions.size());
  if (!block.is_snapshot_stub && !block.leader_pubkey.empty()) {
    storage::record_validator_activity(block.leader_pubkey, block.slot, services.database->db_handle().get());
  }
  const auto consensus_started = SteadyClock::now();
  const std::uint64_t persistence_tail_us = block_store_micros(consensus_started - tail_started);
  co_await update_fork_choice(services, block);

  // Successors and metrics.
  if (!BUFFERED_RUN_ACTIVE.exchange(true)) {
    spawn_buffered_run(handle, block.hash);
  } else {
    VLOG_DEBUG(kStoreTarget, "[ProcessBuffered] Skipping spawn -- another process_buffered_blocks task is already active");
  }
  notify_block_stored(block.hash);
  {
    auto read = co_await services.chain->read();
    publish_chain_summary(read);
  }
  const auto finished = SteadyClock::now();
  if (!block.transactions.empty()) {
    auto& gauges = block_commit_gauges();
    const std::uint64_t consensus_us = block_store_micros(finished - consensus_started);
    const std::uint64_t total_us = block_store_micros(finished - started);
    gauges.preflight = preflight_us;
    gauges.apply = apply_us;
    gauges.state_batch = state_batch_us;
    gauges.canonical = canonical_us;
    gauges.persistence_tail = persistence_tail_us;
    gauges.consensus = consensus_us;
    gauges.total = total_us;
    VLOG_INFO(kStoreTarget,
              "[BLOCK COMMIT PHASES] index={} slot={} txs={} preflight_us={} apply_us={} state_batch_us={} "
              "canonical_us={} persistence_tail_us={} consensus_us={} total_us={}",
              block.index, block.slot, block.transactions.size(), preflight_us, apply_us, state_batch_us, canonical_us,
              persistence_tail_us, consensus_us, total_us);
  }
  co_return Status{};
}

}  // namespace velta::blockchain
