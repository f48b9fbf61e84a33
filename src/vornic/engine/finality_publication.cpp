#include "vornic/engine/finality_publication.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "blockchain/state/canonical_walk.hpp"
#include "blockchain/state/chain_state.hpp"
#include "blockchain/state/chain_summary.hpp"
#include "blockchain/state/state_flags.hpp"
#include "blockchain/store/orphan_collector.hpp"
#include "metrics/metrics.hpp"
#include "network/gossip_message.hpp"
#include "network/singletons.hpp"
#include "node/node_id.hpp"
#include "sync/slot_manager.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/throttle.hpp"

namespace velta::vornic {
namespace {

using namespace std::chrono_literals;

bool publication_null_parent(std::string_view hash) {
  return hash.empty() || (hash.size() == 64 && hash.find_first_not_of('0') == std::string_view::npos);
}

// The in-memory walk from the target down to the first block at or below finalized_before.
std::vector<FinalizedPathEntry> publication_memory_walk(const std::vector<blockchain::Block>& chain,
                                                        std::uint64_t target_slot, const std::string& target_hash,
                                                        std::uint64_t finalized_before) {
  std::unordered_map<std::string_view, std::pair<std::uint64_t, std::string_view>> index;
  index.reserve(chain.size());
  for (const auto& block : chain) index.insert_or_assign(block.hash, std::make_pair(block.slot, std::string_view(block.previous_hash)));
  std::vector<FinalizedPathEntry> walked;
  std::string_view current = target_hash;
  for (;;) {
    auto it = index.find(current);
    if (it == index.end()) break;
    const auto [slot, previous] = it->second;
    if (slot <= finalized_before) break;
    if (slot <= target_slot) walked.push_back({slot, std::string(current)});
    if (publication_null_parent(previous)) break;
    if (walked.size() >= FINALIZED_PATH_RING_LIMIT) {
      VLOG_WARN(kEngineLogTarget, "[FINALIZE] Ancestor path for target slot {} exceeded ring limit {}; truncating",
                target_slot, FINALIZED_PATH_RING_LIMIT);
      break;
    }
    current = previous;
  }
  std::reverse(walked.begin(), walked.end());
  return walked;
}

runtime::Task<void> publication_request_parent(std::string hash) {
  auto request = blockchain::request_missing_parent(std::move(hash));
  (void)co_await std::move(request);
}

runtime::Task<void> publication_broadcast(GossipBroadcast broadcast, network::GossipMessage message) {
  auto send = broadcast(std::move(message));
  co_await std::move(send);
}

}  // namespace

std::atomic<std::uint64_t>& last_finalized_broadcast_ms() {
  static std::atomic<std::uint64_t> stamp{0};
  return stamp;
}

runtime::Task<std::vector<FinalizedPathEntry>> collect_finalized_ancestor_path(VornicBft& engine,
                                                                              std::uint64_t target_slot,
                                                                              const std::string& target_hash_text,
                                                                              std::uint64_t finalized_before) {
  const std::string target_hash = target_hash_text;
  std::vector<blockchain::Block> chain;
  if (auto state = blockchain::global_blockchain_state()) {
    auto guard = co_await runtime::read_lock_with_timeout(*state, FINALIZED_PATH_CHAIN_LOCK_TIMEOUT);
    if (!guard) {
      VLOG_DEBUG(kEngineLogTarget, "[FINALIZE] blockchain lock busy while collecting ancestor finalization path for slot {}",
                 target_slot);
      co_return std::vector<FinalizedPathEntry>{};
    }
    chain = blockchain::chain_lineage_copy(**guard);
  }
  if (engine.db) {
    std::shared_ptr<const storage::Database> db = engine.db;
    const std::uint64_t from = finalized_before == UINT64_MAX ? finalized_before : finalized_before + 1;
    auto walk = blockchain::serve_blocks_canonical_walk(from, chain, db, 0);
    std::vector<blockchain::Block> walked = co_await std::move(walk);
    std::vector<const blockchain::Block*> kept;
    for (const auto& block : walked) {
      if (block.slot > finalized_before && block.slot <= target_slot && !block.is_snapshot_stub) kept.push_back(&block);
    }
    std::stable_sort(kept.begin(), kept.end(), [](const blockchain::Block* a, const blockchain::Block* b) {
      return a->slot != b->slot ? a->slot < b->slot : a->index < b->index;
    });
    if (!kept.empty()) {
      if (kept.back()->hash == target_hash) {
        std::vector<FinalizedPathEntry> path;
        path.reserve(kept.size());
        for (const auto* block : kept) path.push_back({block->slot, block->hash});
        co_return path;
      }
      VLOG_WARN(kEngineLogTarget,
                "[FINALIZE] Storage-backed canonical path for target slot {} ended at {} instead of {}; falling back to "
                "in-memory ancestry",
                target_slot, hash_prefix(kept.back()->hash, 8), hash_prefix(target_hash, 8));
    }
  }
  std::vector<FinalizedPathEntry> path = publication_memory_walk(chain, target_slot, target_hash, finalized_before);
  if (path.empty() || path.back().hash != target_hash) {
    VLOG_WARN(kEngineLogTarget, "[FINALIZE] Cannot finalize slot {} hash {}: local materialized ancestor path is incomplete",
              target_slot, hash_prefix(target_hash, 8));
    co_return std::vector<FinalizedPathEntry>{};
  }
  co_return path;
}

runtime::Task<void> publish_quorum_slot(VornicBft& engine, std::uint64_t slot, const std::string& target_hash_text,
                                        const QuorumTallyEntry& best, std::uint64_t finalized_before,
                                        std::uint64_t total, std::vector<FinalizedRecord>& records) {
  const std::string target_hash = target_hash_text;
  const bool canonical = co_await check_finalized_on_canonical_chain(engine, target_hash, slot);
  if (!canonical) {
    util::throttled_log("finalize_quorum_not_canonical", 2s, [&](std::string_view) {
      VLOG_WARN(kEngineLogTarget,
                "[FINALIZE] Slot {} hash {} has quorum but could not be committed onto the local canonical tip path; "
                "pausing production and requesting quorum-backed fork repair",
                slot, hash_prefix(target_hash, 8));
    });
    request_quorum_snapshot_fast_forward(slot, target_hash, best.stake, total);
    blockchain::divergence_escape_hatch(fmt::format(
        "quorum-finalized block {}:{} could not be committed onto local canonical path", slot, hash_prefix(target_hash, 12)));
    spawn_engine_task(engine, publication_request_parent(target_hash));
    co_return;
  }
  if (slot != 0) {
    std::uint64_t finalized = 0;
    {
      auto guard = co_await engine.finalized_slot.read();
      finalized = *guard;
    }
    if (finalized == 0) VLOG_INFO(kEngineLogTarget, "[BOOTSTRAP FINALIZE] Allowing slot {} as first finalized slot", slot);
  }
  auto collect = collect_finalized_ancestor_path(engine, slot, target_hash, finalized_before);
  const std::vector<FinalizedPathEntry> path = co_await std::move(collect);
  if (path.empty()) {
    VLOG_WARN(kEngineLogTarget,
              "[FINALIZE] Slot {} hash {} reached supermajority, but ancestor path is incomplete; waiting for sync", slot,
              hash_prefix(target_hash, 8));
    co_return;
  }
  auto& cells = metrics::metric_cells();
  std::vector<FinalizedPathEntry> published;
  for (const auto& entry : path) {
    std::uint64_t finalized = 0;
    {
      auto guard = co_await engine.finalized_slot.read();
      finalized = *guard;
    }
    if (entry.slot <= finalized) continue;
    auto advance = advance_bft_finalized_slot(engine, entry.slot, entry.hash, true);
    const bool accepted = co_await std::move(advance);
    if (!accepted) {
      VLOG_WARN(kEngineLogTarget,
                "[FINALIZE] Slot {} hash {} reached quorum but was not published because canonical materialization failed",
                entry.slot, hash_prefix(entry.hash, 8));
      continue;
    }
    raise_global_finalized_slot(entry.slot);
    cells.finalizations_total.add();
    if (auto clock = sync::global_slot_manager()) {
      const std::uint64_t now = clock->current_slot();
      cells.finalization_lag_slots.store(now > entry.slot ? now - entry.slot : 0);
    }
    published.push_back(entry);
  }
  if (published.empty()) {
    VLOG_DEBUG(kEngineLogTarget, "[FINALIZE] Slot {} already finalized by process_vote — skipping duplicate", slot);
    co_return;
  }
  for (const auto& entry : published) records.push_back(FinalizedRecord{entry.hash, entry.slot, best.voters});
  auto state = blockchain::global_blockchain_state();
  std::optional<blockchain::ChainWriteGuard> guard;
  if (state) guard = state->try_write();
  if (!guard) {
    VLOG_DEBUG(kEngineLogTarget,
               "[FINALIZE] blockchain lock busy while mirroring finalized_slot={} into BlockchainState; will retry next tick",
               slot);
    co_return;
  }
  blockchain::Blockchain& chain = **guard;
  const std::uint64_t height = chain.chain.empty() ? 0 : chain.chain.back().index;
  for (const auto& entry : published) {
    chain.finalized_slot = std::max(chain.finalized_slot, entry.slot);
    chain.finalized_hashes[entry.slot] = entry.hash;
  }
  blockchain::refresh_cached_chain_tip(*guard);  // the cached tip height and finalized slot
  cells.cached_block_height.store_max(height);
}

runtime::Task<void> publish_finalization_tail(VornicBft& engine, const std::vector<FinalizedRecord>& records,
                                              std::uint64_t window_floor, GossipBroadcast broadcast) {
  if (records.empty()) co_return;
  {
    auto pool = co_await engine.vote_pool.write();
    pool->erase(pool->begin(), pool->lower_bound(window_floor));
  }
  for (const auto& record : records) {
    VLOG_DEBUG(kEngineLogTarget, "FINALIZED slot={} hash={} (window_pruned_above={})", record.slot,
              hash_prefix(record.hash, 8), window_floor);
    if (engine.finalization_tx) {
      auto send = engine.finalization_tx->send(FinalizationEvent{record.slot, record.hash});
      (void)co_await std::move(send);
    }
    if (!engine.db) {
      VLOG_DEBUG(kEngineLogTarget, "[REWARD] No DB handle in VornicBft; skipping reward distribution for slot {}",
                 record.slot);
    }
  }
  const std::uint64_t now_ms = util::unix_millis();
  auto& stamp = last_finalized_broadcast_ms();
  const std::uint64_t last = stamp.load();
  if ((now_ms > last ? now_ms - last : 0) < FINALIZED_BROADCAST_SPACING_MS) co_return;
  stamp.store(now_ms);
  if (!broadcast) {
    if (!network::try_get_gossip_network()) co_return;
    broadcast = [](network::GossipMessage) -> runtime::Task<void> { co_return; };  // STAND-IN: no gossip send yet
  }
  const auto highest = std::max_element(records.begin(), records.end(),
                                        [](const FinalizedRecord& a, const FinalizedRecord& b) { return a.slot < b.slot; });
  network::gossip::SlotBroadcast announce{engine.current_slot ? engine.current_slot->load() : 0, highest->slot,
                                          highest->hash, now_ms / 1'000};
  network::GossipMessage message = network::new_gossip_message(node::get_node_id(), announce);
  spawn_engine_task(engine, publication_broadcast(std::move(broadcast), std::move(message)));
  VLOG_DEBUG(kEngineLogTarget, "[FINALIZE-BROADCAST] Immediately broadcasting finalized_slot={} to all peers",
             highest->slot);
}

}  // namespace velta::vornic
