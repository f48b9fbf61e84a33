#include "vornic/engine/quorum_block_presence.hpp"

#include <fmt/format.h>

#include "blockchain/block_json.hpp"
#include "blockchain/state/chain_state.hpp"
#include "blockchain/store/block_store.hpp"
#include "blockchain/stored_block.hpp"
#include "runtime/blocking_pool.hpp"
#include "storage/database.hpp"
#include "storage/keys.hpp"
#include "storage/proposed_blocks.hpp"
#include "storage/schema.hpp"
#include "util/log.hpp"

namespace velta::vornic {
namespace {

bool presence_text_has_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (auto part : parts) {
    if (text.find(part) != std::string_view::npos) return true;
  }
  return false;
}

std::optional<blockchain::Block> presence_first_with_hash(const storage::ProposedBlocksBySlot& proposed,
                                                          std::uint64_t slot, const std::string& hash) {
  auto it = proposed.find(slot);
  if (it == proposed.end()) return std::nullopt;
  for (const auto& block : it->second) {
    if (block.hash == hash) return block;
  }
  return std::nullopt;
}

}  // namespace

QuorumBlockStore node_quorum_block_store(VornicBft& engine) {
  auto db = engine.db;
  auto chain = blockchain::global_blockchain_state();
  runtime::TaskGroup* tasks = engine.tasks;
  return [db, chain, tasks](const blockchain::Block& block) -> runtime::Task<Status> {
    if (!db || !chain || !tasks) co_return Err(std::string("block store not available"));
    auto services = blockchain::node_block_store_services(db, chain, nullptr, *tasks);
    auto stored = co_await blockchain::store_and_process_block(block, services);
    co_return stored;
  };
}

runtime::Task<std::optional<Bytes>> read_stored_proposal(VornicBft& engine, const std::string& hash) {
  auto db = engine.db;
  if (!db) co_return std::nullopt;
  auto job = [db, key = storage::proposal_backup_key(hash)]() -> std::optional<Bytes> {
    storage::ColumnFamily cf = db->db().cf(storage::BUFFERED_BLOCKS_CF);
    if (!cf) return std::nullopt;
    auto value = db->db().get(cf, storage::as_bytes(key));
    if (!value || !value->has_value()) return std::nullopt;
    return **value;
  };
  auto stored = co_await runtime::run_blocking(std::move(job));
  co_return stored;
}

runtime::Task<QuorumBlockPresence> ensure_quorum_block_local(VornicBft& engine, std::uint64_t slot,
                                                             const std::string& target_hash,
                                                             const QuorumBlockStore& store) {
  const auto short_hash = hash_prefix(target_hash, 8);
  bool chain_deferred = false;
  if (auto chain = blockchain::global_blockchain_state()) {
    if (auto guard = chain->try_read()) {
      if ((*guard)->block_index_by_hash().contains(target_hash)) {
        VLOG_DEBUG(kEngineLogTarget, "[FINALIZE] Block {} found in chain index for slot {}", short_hash, slot);
        co_return QuorumBlockPresence::in_chain;
      }
    } else {
      chain_deferred = true;
      VLOG_DEBUG(kEngineLogTarget,
                 "[FINALIZE] blockchain lock busy while checking block presence for slot {} -- deferring", slot);
    }
  }

  bool present = false;
  {
    auto& proposed = storage::PROPOSED_BLOCKS();
    auto guard = proposed.try_read();
    if (!guard) {
      auto waited = co_await proposed.try_read_for(QUORUM_PRESENCE_PROPOSED_WAIT);
      guard = std::move(waited);
    }
    if (!guard) {
      VLOG_DEBUG(kEngineLogTarget, "[FINALIZE] PROPOSED_BLOCKS lock busy for slot {} - deferring", slot);
    } else if (presence_first_with_hash(**guard, slot, target_hash)) {
      present = true;
      VLOG_DEBUG(kEngineLogTarget, "[FINALIZE] Block {} found in PROPOSED_BLOCKS for slot {} - will integrate",
                short_hash, slot);
    }
  }
  if (!present) {
    auto stored = co_await read_stored_proposal(engine, target_hash);
    if (stored) {
      present = true;
      VLOG_INFO(kEngineLogTarget, "[FINALIZE] Block {} found in DURABLE STORAGE for slot {} - will integrate",
                short_hash, slot);
    }
  }
  if (!present) {
    if (chain_deferred) {
      VLOG_DEBUG(kEngineLogTarget,
                 "[FINALIZE] Deferred block-presence check for slot {} (blockchain lock busy) -- retrying next tick", slot);
      co_return QuorumBlockPresence::slot_ends;
    }
    co_return QuorumBlockPresence::missing;
  }

  VLOG_DEBUG(kEngineLogTarget, "[FINALIZE] Block {} for slot {} in proposals — integrating into chain NOW", short_hash,
            slot);
  std::optional<blockchain::Block> block;
  {
    auto guard = co_await storage::PROPOSED_BLOCKS().try_read_for(QUORUM_INTEGRATION_PROPOSED_WAIT);
    if (guard) block = presence_first_with_hash(**guard, slot, target_hash);
  }
  if (!block) {
    auto stored = co_await read_stored_proposal(engine, target_hash);
    if (stored) {
      auto compact = blockchain::decode_stored_block(*stored);
      if (compact) {
        block = std::move(*compact);
      } else {
        auto json = blockchain::deserialize_block_json(ByteView(*stored));
        if (json) {
          block = std::move(*json);
        } else {
          VLOG_WARN(kEngineLogTarget, "[FINALIZE] Failed to deserialize durable block {} for slot {}: {}", short_hash,
                    slot, fmt::format("bincode: {}; json: {}", compact.error().message, json.error().to_string()));
        }
      }
      if (block) {
        VLOG_INFO(kEngineLogTarget, "[FINALIZE] Recovered block {} from durable storage for slot {}", short_hash, slot);
      }
    }
  }
  if (!block) {
    VLOG_WARN(kEngineLogTarget,
              "[FINALIZE] Block {} flagged in proposals but could not be extracted for slot {} — skipping", short_hash,
              slot);
    co_return QuorumBlockPresence::slot_ends;
  }

  auto stored = co_await store(*block);
  if (stored) {
    VLOG_DEBUG(kEngineLogTarget, "[FINALIZE COMMIT] Block {} integrated into chain for slot {} — proceeding to finalize",
              short_hash, slot);
    co_return QuorumBlockPresence::integrated;
  }
  const std::string& error = stored.error();
  if (presence_text_has_any(error, {"Duplicate", "already", "same hash"})) {
    VLOG_INFO(kEngineLogTarget, "[FINALIZE COMMIT] Block {} already in chain (benign): {} — proceeding", short_hash,
              error);
    co_return QuorumBlockPresence::integrated;
  }
  if (presence_text_has_any(error, {"Missing parent", "Parent not local tip", "without a local tip"})) {
    VLOG_INFO(kEngineLogTarget, "[FINALIZE COMMIT] Block {} for slot {} is waiting for parent sync: {}", short_hash, slot,
              error);
    co_return QuorumBlockPresence::slot_ends;
  }
  VLOG_WARN(kEngineLogTarget, "[FINALIZE COMMIT] Failed to integrate block {} for slot {}: {} — skipping finalization",
            short_hash, slot, error);
  co_return QuorumBlockPresence::slot_ends;
}

}  // namespace velta::vornic
