#include "vornic/engine/bft_engine.hpp"

#include <chrono>
#include <unordered_map>

#include "blockchain/block_predicates.hpp"
#include "blockchain/state/chain_state.hpp"
#include "consensus/vote_actor.hpp"
#include "metrics/metrics.hpp"
#include "blockchain/state/canonical_walk.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/task_group.hpp"
#include "storage/block_lookup.hpp"
#include "storage/database.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "vornic/engine/finality_progress.hpp"

namespace velta::vornic {
namespace {

constexpr auto kEngineChainReadTimeout = std::chrono::milliseconds(250);
constexpr std::size_t kEngineCanonicalWalkMaxSteps = 100'000;

}  // namespace

VornicBft::VornicBft(std::shared_ptr<const crypto::KeyPair> own_key, std::shared_ptr<storage::Database> database,
                     std::shared_ptr<runtime::Channel<FinalizationEvent>> finalization,
                     std::shared_ptr<void> forwarding)
    : own_validator_key(std::move(own_key)),
      current_slot(std::make_shared<std::atomic<std::uint64_t>>(0)),
      finalization_tx(std::move(finalization)),
      validator_set(std::make_shared<runtime::RwLock<genesis::ValidatorSet>>()),
      db(std::move(database)),
      admission_forwarding(std::move(forwarding)) {}

bool EquivocationReports::first_report(const Ed25519PublicKeyBytes& validator, std::uint64_t slot,
                                       const Hash32& block_hash) {
  std::lock_guard lock(mutex_);
  if (!by_slot_.empty()) {
    const std::uint64_t newest = std::max(slot, by_slot_.rbegin()->first);
    if (newest > kEquivocationWindowSlots && slot < newest - kEquivocationWindowSlots) return false;
  }
  if (!by_slot_[slot].emplace(validator, block_hash).second) return false;
  ++count_;
  const std::uint64_t newest = by_slot_.rbegin()->first;
  while (!by_slot_.empty() && (count_ > kMaxEquivocationReports ||
                               (newest > kEquivocationWindowSlots && by_slot_.begin()->first < newest - kEquivocationWindowSlots))) {
    count_ -= by_slot_.begin()->second.size();
    by_slot_.erase(by_slot_.begin());
  }
  return true;
}

std::size_t EquivocationReports::size() const {
  std::lock_guard lock(mutex_);
  return count_;
}

bool spawn_engine_task(VornicBft& engine, runtime::Task<void> task) {
  return engine.tasks != nullptr && engine.tasks->try_spawn(std::move(task));
}

EngineHandle global_bft_engine() {
  const EngineHandle* engine = GLOBAL_BFT_ENGINE.get();
  return engine != nullptr ? *engine : nullptr;
}

std::uint64_t global_finalized_slot() { return metrics::metric_cells().finalized_slot.load(); }
void raise_global_finalized_slot(std::uint64_t slot) {
  metrics::Cell& cell = metrics::metric_cells().finalized_slot;
  cell.store_max(slot);
  finality_progress().record(cell.load(), util::monotonic_now());
}
void store_global_finalized_slot(std::uint64_t slot) {
  metrics::metric_cells().finalized_slot.store(slot);
  finality_progress().record(slot, util::monotonic_now());
}

MigrationAuthorizer fork_choice_migration_authorizer(const consensus::ConsensusRegistry& registry) {
  return [&registry](const Hash32& block_hash) { return registry.fork_choice_authorizes_migration(block_hash); };
}
MigrationAuthorizer fork_choice_migration_authorizer() {
  return fork_choice_migration_authorizer(consensus::consensus_registry());
}

std::string_view hash_prefix(std::string_view text, std::size_t n) { return text.substr(0, std::min(n, text.size())); }

runtime::Task<bool> check_finalized_on_canonical_chain(VornicBft& engine, const std::string& hash, std::uint64_t slot) {
  if (hash.empty()) co_return false;
  std::vector<blockchain::Block> snapshot;
  if (auto state = blockchain::global_blockchain_state()) {
    if (auto chain = co_await runtime::read_lock_with_timeout(*state, kEngineChainReadTimeout)) {
      snapshot = blockchain::chain_lineage_copy(**chain);
    } else {
      VLOG_DEBUG(kEngineLogTarget, "[FINALIZE→BFT] blockchain read timed out while checking finalized slot {} hash {}",
                 slot, hash_prefix(hash, 8));
    }
  }
  if (snapshot.empty()) {
    VLOG_DEBUG(kEngineLogTarget, "[FINALIZE→BFT] Refusing finalized slot {} hash {} because local chain snapshot is empty",
               slot, hash_prefix(hash, 8));
    co_return false;
  }
  const std::uint64_t tip_slot = snapshot.back().slot;
  if (tip_slot < slot) {
    VLOG_DEBUG(kEngineLogTarget,
               "[FINALIZE→BFT] Refusing finalized slot {} hash {} because local canonical tip slot {} is behind it", slot,
               hash_prefix(hash, 8), tip_slot);
    co_return false;
  }
  std::unordered_map<std::string_view, const blockchain::Block*> by_hash;
  by_hash.reserve(snapshot.size());
  for (const auto& b : snapshot) by_hash[b.hash] = &b;
  const blockchain::Block* at = &snapshot.back();
  for (std::size_t steps = 0; at != nullptr; ++steps) {
    if (!blockchain::block_has_full_body(*at)) break;
    if (at->slot == slot && at->hash == hash) co_return true;
    if (at->slot < slot || at->index == 0 || steps >= kEngineCanonicalWalkMaxSteps) break;
    auto parent = blockchain::block_parent_link(*at);
    if (!parent) break;
    auto it = by_hash.find(*parent);
    at = it == by_hash.end() ? nullptr : it->second;
  }
  if (!engine.db) co_return false;
  std::shared_ptr<const storage::Database> db = engine.db;
  auto listed = co_await blockchain::canonical_hash_set(slot, snapshot, db, 0);
  if (listed.contains(hash)) co_return true;
  auto read_block = [db, hash] { return storage::get_block_by_hash(*db, hash); };
  auto stored = co_await runtime::run_blocking(std::move(read_block));
  if (stored && stored->slot == slot && blockchain::block_has_full_body(*stored)) {
    VLOG_WARN(kEngineLogTarget,
              "[FINALIZE→BFT] Block body for finalized slot {} hash {} exists at index {} but is not on the local "
              "canonical parent-linked path",
              slot, hash_prefix(hash, 8), stored->index);
  } else {
    VLOG_DEBUG(kEngineLogTarget,
               "[FINALIZE→BFT] Slot {} hash {} was not found in RocksDB and is not on the in-memory canonical path", slot,
               hash_prefix(hash, 8));
  }
  co_return false;
}

}  // namespace velta::vornic
