#include "vornic/engine/bft_engine.hpp"

#include <chrono>
#include <unordered_map>

#include "blockchain/block_predicates.hpp"
#include "blockchain/state/chain_state.hpp"
#include "consensus/vote_actor.hpp"
#include "metrics/metrics.hpp"
#include "storage/database.hpp"
#include "util/log.hpp"

namespace velta::vornic {
namespace {

constexpr auto kEngineChainReadTimeout = std::chrono::milliseconds(250);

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

EngineHandle global_bft_engine() {
  const EngineHandle* engine = GLOBAL_BFT_ENGINE.get();
  return engine != nullptr ? *engine : nullptr;
}

std::uint64_t global_finalized_slot() { return metrics::metric_cells().finalized_slot.load(); }
void raise_global_finalized_slot(std::uint64_t slot) { metrics::metric_cells().finalized_slot.store_max(slot); }
void store_global_finalized_slot(std::uint64_t slot) { metrics::metric_cells().finalized_slot.store(slot); }

MigrationAuthorizer fork_choice_migration_authorizer(const consensus::ConsensusRegistry& registry) {
  return [&registry](const Hash32& block_hash) { return registry.fork_choice_authorizes_migration(block_hash); };
}
MigrationAuthorizer fork_choice_migration_authorizer() {
  return fork_choice_migration_authorizer(consensus::consensus_registry());
}

std::string_view hash_prefix(std::string_view text, std::size_t n) { return text.substr(0, std::min(n, text.size())); }

runtime::Task<bool> check_finalized_on_canonical_chain(VornicBft&, const std::string& hash, std::uint64_t slot) {
  auto state = blockchain::global_blockchain_state();
  if (!state) {
    VLOG_WARN(kEngineLogTarget, "[FINALIZE→BFT] Refusing finalized slot {} hash {} because local chain snapshot is empty",
              slot, hash_prefix(hash, 12));
    co_return false;
  }
  auto chain = co_await runtime::read_lock_with_timeout(*state, kEngineChainReadTimeout);
  if (!chain) {
    VLOG_WARN(kEngineLogTarget, "[FINALIZE→BFT] blockchain read timed out while checking finalized slot {} hash {}", slot,
              hash_prefix(hash, 12));
    co_return false;
  }
  const auto& blocks = (*chain)->chain;
  if (blocks.empty()) {
    VLOG_WARN(kEngineLogTarget, "[FINALIZE→BFT] Refusing finalized slot {} hash {} because local chain snapshot is empty",
              slot, hash_prefix(hash, 12));
    co_return false;
  }
  std::unordered_map<std::string_view, const blockchain::Block*> by_hash;
  by_hash.reserve(blocks.size());
  for (const auto& b : blocks) by_hash[b.hash] = &b;
  const blockchain::Block* tip = &blocks.back();
  if (auto it = by_hash.find((*chain)->latest_block_hash); it != by_hash.end()) tip = it->second;
  if (tip->slot < slot) {
    VLOG_WARN(kEngineLogTarget,
              "[FINALIZE→BFT] Refusing finalized slot {} hash {} because local canonical tip slot {} is behind it", slot,
              hash_prefix(hash, 12), tip->slot);
    co_return false;
  }
  const blockchain::Block* at = tip;
  for (std::size_t steps = 0; at != nullptr && steps <= blocks.size(); ++steps) {
    if (at->hash == hash && at->slot == slot) {
      if (blockchain::is_materialized(*at)) co_return true;
      break;
    }
    if (at->slot < slot) break;
    auto it = by_hash.find(at->previous_hash);
    at = it == by_hash.end() ? nullptr : it->second;
  }
  VLOG_WARN(kEngineLogTarget,
            "[FINALIZE→BFT] Refusing finalized slot {} hash {} because it was not found in RocksDB and is not on the "
            "in-memory canonical path",
            slot, hash_prefix(hash, 12));
  co_return false;
}

runtime::Task<bool> advance_bft_finalized_slot(VornicBft&, std::uint64_t, const std::string&, bool) { co_return false; }

}  // namespace velta::vornic
