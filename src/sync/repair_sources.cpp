#include "sync/repair_sources.hpp"

#include "blockchain/state/chain_helpers.hpp"
#include "blockchain/state/ledger_blocks.hpp"
#include "consensus/vote_gate.hpp"
#include "node/config_cache.hpp"
#include "node/node_id.hpp"
#include "runtime/blocking_pool.hpp"
#include "staking/min_stake.hpp"
#include "storage/block_by_hash.hpp"
#include "sync/quic_sync.hpp"
#include "sync/slot_manager.hpp"
#include "vornic/engine/bft_engine.hpp"
#include "vornic/engine/finality_advance.hpp"

namespace velta::sync {
namespace {

runtime::Task<std::optional<SlotHash>> process_engine_finalized() {
  auto engine = vornic::global_vornic_engine();
  if (!engine) co_return std::nullopt;
  auto guard = co_await engine->read();
  auto& bft = const_cast<vornic::VornicBft&>(*guard);
  SlotHash out;
  {
    auto slot = co_await bft.finalized_slot.read();
    out.slot = *slot;
  }
  auto hashes = co_await bft.finalized_hash_by_slot.read();
  if (auto it = hashes->find(out.slot); it != hashes->end()) out.hash = it->second;
  co_return out;
}

runtime::Task<std::optional<std::vector<VotePoolEvidence>>> process_vote_pool_evidence(std::vector<SlotHash> keys) {
  auto engine = vornic::global_vornic_engine();
  if (!engine) co_return std::nullopt;
  auto guard = co_await engine->read();
  auto& bft = const_cast<vornic::VornicBft&>(*guard);
  std::vector<VotePoolEvidence> out;
  out.reserve(keys.size());
  for (const auto& key : keys) {
    const vornic::VoteEvidence evidence = co_await vornic::finality_vote_evidence(bft, key.slot, key.hash);
    out.push_back({evidence.signed_stake, evidence.total_stake});
  }
  co_return out;
}

runtime::Task<std::optional<bool>> process_advance_finalized(std::uint64_t slot, std::string hash) {
  auto engine = vornic::global_vornic_engine();
  if (!engine) co_return std::nullopt;
  auto guard = co_await engine->read();
  auto& bft = const_cast<vornic::VornicBft&>(*guard);
  co_return co_await vornic::advance_bft_finalized_slot(bft, slot, hash, false);
}

runtime::Task<std::optional<blockchain::Block>> process_database_block(std::string hash) {
  auto db = storage::global_database();
  if (!db) co_return std::nullopt;
  co_return co_await storage::get_block_by_hash_async(db, std::move(hash));
}

runtime::Task<std::optional<blockchain::Block>> process_ledger_block(std::uint64_t index) {
  auto ledger = blockchain::ultra_ledger_handle();
  if (!ledger) co_return std::nullopt;
  auto read = [ledger, index]() -> std::optional<blockchain::Block> {
    auto block = blockchain::get_ledger_block(*ledger, index);
    if (!block) return std::nullopt;
    return std::move(*block);
  };
  co_return co_await runtime::run_blocking(std::move(read));
}

}  // namespace

std::shared_ptr<const node::NodeConfig> process_node_config() {
  return std::shared_ptr<const node::NodeConfig>(std::shared_ptr<const node::NodeConfig>{}, &node::config_or_default());
}

SyncRepairSources SyncRepairSources::process() {
  SyncRepairSources s;
  s.stake_of_validator = [](std::string_view id) { return consensus::stored_validator_total_stake(id); };
  s.min_validator_stake = [] { return staking::min_validator_stake(); };
  s.peer_identity_for_http_source = [](const std::string& address) { return peer_id_for_http_address(address); };
  s.own_node_id = [] { return node::get_node_id(); };
  s.wall_slot = []() -> std::optional<std::uint64_t> {
    auto manager = global_slot_manager();
    if (!manager) return std::nullopt;
    return manager->current_slot();
  };
  s.engine_present = [] { return vornic::global_vornic_engine() != nullptr; };
  s.engine_finalized = process_engine_finalized;
  s.vote_pool_evidence = process_vote_pool_evidence;
  s.advance_finalized = process_advance_finalized;
  s.database_block_by_hash = process_database_block;
  s.ledger_block_at_index = process_ledger_block;
  return s;
}

}  // namespace velta::sync
