#include "sync/peer_status.hpp"

#include <algorithm>
#include <atomic>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "blockchain/genesis_block.hpp"
#include "blockchain/state/chain_helpers.hpp"
#include "blockchain/state/chain_state.hpp"
#include "consensus/manager.hpp"
#include "consensus/vote_actor.hpp"
#include "metrics/metrics.hpp"
#include "network/peer_manager.hpp"
#include "node/config.hpp"
#include "runtime/blocking_pool.hpp"
#include "storage/block_lookup.hpp"
#include "storage/darid_arozer.hpp"
#include "sync/peer_probes.hpp"
#include "sync/join_all.hpp"
#include "sync/quic_sync.hpp"
#include "sync/sync_http_client.hpp"
#include "util/log.hpp"
#include "validator/node_accessors.hpp"

namespace velta::sync {
namespace {

using status_json = nlohmann::json;

struct TrustCell {
  std::atomic<bool> active{false};
  std::atomic<bool> needs_reconciliation{false};
  std::atomic<std::uint64_t> total_mismatches{0};
  std::atomic<std::uint64_t> consecutive_mismatches{0};
  std::atomic<std::uint8_t> mode{0};
};

TrustCell& trust_cell() {
  static TrustCell cell;
  return cell;
}

std::atomic<bool>& startup_sync_complete_cell() {
  static std::atomic<bool> cell{false};
  return cell;
}

// Runs every task at once and waits for all; the results in task order.
template <class T>
runtime::Task<std::vector<T>> status_join_all(std::vector<runtime::Task<T>> tasks) {
  return join_all(std::move(tasks));
}

std::string status_optional(const std::optional<std::uint64_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

std::uint64_t status_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

struct LocalTip {
  std::uint64_t slot = 0;
  std::uint64_t height = 0;
};

runtime::Task<LocalTip> status_local_tip(const std::shared_ptr<blockchain::ChainLock>& chain) {
  if (chain) {
    if (auto guard = co_await runtime::read_lock_with_timeout(*chain, kStatusChainLockWait)) {
      const blockchain::Blockchain& state = **guard;
      co_return LocalTip{state.chain.empty() ? 0 : state.chain.back().slot, chain_max_height(state)};
    }
  }
  const std::uint64_t cached_height = blockchain::HIGHEST_BLOCK_INDEX.load();
  const std::uint64_t cached_chain_slot = blockchain::HIGHEST_BLOCK_SLOT.load();
  const std::uint64_t cached_poh_slot = metrics::metric_cells().prod_last_slot.load();
  auto lookup = [] { return storage::get_latest_block(); };
  auto stored = co_await runtime::run_blocking(std::move(lookup));
  std::optional<std::uint64_t> db_slot;
  std::optional<std::uint64_t> db_height;
  if (stored && *stored) {
    db_slot = (*stored)->slot;
    db_height = (*stored)->index;
  }
  LocalTip tip{std::max(db_slot.value_or(0), cached_chain_slot), std::max(db_height.value_or(0), cached_height)};
  if (tip.slot == 0) tip.slot = cached_poh_slot;
  VLOG_WARN(kSyncLogTarget,
            "⏰ [SYNC] Blockchain read lock timeout (5s) — using DB/cached fallback (slot={}, height={}, db_slot={}, "
            "db_height={}, cached_chain_slot={}, cached_poh_slot={}, cached_height={})",
            tip.slot, tip.height, status_optional(db_slot), status_optional(db_height), cached_chain_slot,
            cached_poh_slot, cached_height);
  co_return tip;
}

// GET `url` through the gate with the client for `timeout`, its body as JSON; a status outside
// 200..299 gives `refused`, every other failure its own text.
runtime::Task<Result<status_json>> status_get_document(std::chrono::seconds timeout, std::string url,
                                                       const char* refused) {
  auto client = http_sync_client(timeout);
  if (!client) co_return Err(std::move(client.error()));
  auto sending = sync_http_get(*client, std::move(url));
  auto response = co_await std::move(sending);
  if (!response) co_return Err(std::move(response.error()));
  if (!response->success()) co_return Err(std::string(refused));
  auto reading = response->read_body(kProbeBodyLimit);
  auto body = co_await std::move(reading);
  if (!body) co_return Err(std::move(body.error()));
  try {
    co_return status_json::parse(*body);
  } catch (const status_json::exception& e) {
    co_return Err(std::string(e.what()));
  }
}

std::optional<std::uint64_t> status_unsigned(const status_json& doc, const char* key) {
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

}  // namespace

void set_sync_trust_state(bool active, std::uint64_t consecutive_mismatches, std::uint64_t total_mismatches,
                          bool needs_reconciliation, std::uint8_t mode) {
  auto& cell = trust_cell();
  cell.active.store(active);
  cell.consecutive_mismatches.store(consecutive_mismatches);
  cell.total_mismatches.store(total_mismatches);
  cell.needs_reconciliation.store(needs_reconciliation);
  if (mode != 0) cell.mode.store(mode);
}

SyncTrustState sync_trust_state() {
  auto& cell = trust_cell();
  return SyncTrustState{cell.active.load(), cell.needs_reconciliation.load(), cell.total_mismatches.load(),
                        cell.consecutive_mismatches.load(), cell.mode.load()};
}

nlohmann::json sync_trust_status() {
  const SyncTrustState state = sync_trust_state();
  static constexpr const char* kModes[] = {"none", "BOOTSTRAP_TRUST", "POST_SNAPSHOT_TRUST", "SYNC_IN_PROGRESS_TRUST",
                                           "GAP_SYNC_TRUST"};
  const char* mode = state.mode >= 1 && state.mode <= 4 ? kModes[state.mode] : kModes[0];
  return status_json{{"active", state.active},
                     {"needs_reconciliation", state.needs_reconciliation},
                     {"total_mismatches", state.total_mismatches},
                     {"consecutive_mismatches", state.consecutive_mismatches},
                     {"last_mode", mode}};
}

bool startup_sync_complete() { return startup_sync_complete_cell().load(); }
void mark_startup_sync_complete() { startup_sync_complete_cell().store(true); }

std::optional<std::pair<std::string, std::uint64_t>> consensus_best_tip(const consensus::ConsensusManager& manager) {
  const auto& head = manager.fork_choice.head_hash();
  if (!head) return std::nullopt;
  const auto& nodes = manager.fork_choice.nodes();
  auto it = nodes.find(*head);
  return std::make_pair(*head, it == nodes.end() ? std::uint64_t{0} : it->second.slot);
}

std::uint64_t chain_max_height(const blockchain::Blockchain& chain) {
  std::uint64_t height = std::max(chain.highest_index, chain.largest_indexed());
  for (const auto& block : chain.chain) height = std::max(height, block.index);
  return height;
}

runtime::Task<PeerProbeOutcome> peer_status_probe(SyncPeerCandidate candidate) {
  PeerProbeOutcome outcome{candidate.http_addr, candidate.node_id};
  auto probing = probe_peer_json(candidate.http_addr);
  auto tip = co_await std::move(probing);
  if (!tip) {
    VLOG_DEBUG(kSyncLogTarget, "⚠️ [SYNC] Failed to contact {}/api/chain_info: {}", candidate.http_addr, tip.error());
    record_probe_failure(candidate.http_addr);
    co_return outcome;
  }
  clear_probe_failure(candidate.http_addr);
  outcome.responded = true;
  outcome.slot = tip->first;
  outcome.height = tip->second;
  co_return outcome;
}

PeerStatusSources PeerStatusSources::process() {
  PeerStatusSources sources;
  sources.consensus_manager = [] { return consensus::get_global_consensus_manager(); };
  sources.startup_sync_complete = [] { return sync::startup_sync_complete(); };
  return sources;
}

runtime::Task<nlohmann::json> peer_status_check(std::shared_ptr<blockchain::ChainLock> chain,
                                                std::shared_ptr<network::PeerManager> peer_manager) {
  auto checking = peer_status_check(std::move(chain), std::move(peer_manager), PeerStatusSources::process());
  co_return co_await std::move(checking);
}

runtime::Task<nlohmann::json> peer_status_check(std::shared_ptr<blockchain::ChainLock> chain,
                                                std::shared_ptr<network::PeerManager> peer_manager,
                                                PeerStatusSources sources) {
  const LocalTip local = co_await status_local_tip(chain);
  std::uint64_t max_peer_slot = local.slot;
  std::uint64_t max_peer_height = local.height;
  std::uint64_t slots_behind = 0;
  std::uint64_t blocks_behind = 0;
  bool is_synced = true;
  double sync_percentage = 100.0;

  if (peer_manager && peer_manager->config()) {
    const node::NodeConfig& config = *peer_manager->config();
    auto filtered = filter_consensus_peers(config, sync_peer_list(*peer_manager));
    if (filtered.filter_applied && filtered.skipped > 0) {
      VLOG_INFO(kSyncLogTarget, "🛡️ [SYNC] Status max used consensus peers only; skipped {} zero-stake/observer peer(s)",
                filtered.skipped);
    }
    const std::uint64_t candidates = filtered.kept.size();
    std::vector<runtime::Task<PeerProbeOutcome>> probes;
    for (const auto& candidate : filtered.kept) probes.push_back(peer_status_probe(candidate));
    auto joining = status_join_all(std::move(probes));
    const std::vector<PeerProbeOutcome> outcomes = co_await std::move(joining);

    std::uint64_t responses = 0;
    max_peer_slot = 0;
    max_peer_height = 0;
    std::vector<std::uint64_t> heights;
    for (const auto& outcome : outcomes) {
      if (!outcome.responded) continue;
      ++responses;
      max_peer_slot = std::max(max_peer_slot, outcome.slot);
      if (outcome.height != 0) {
        heights.push_back(outcome.height);
        max_peer_height = std::max(max_peer_height, outcome.height);
      }
      if (outcome.node_id) peer_manager->touch_peer(*outcome.node_id);
    }
    validator::record_peer_status_check(candidates, responses);

    if (heights.size() >= 2) {
      std::sort(heights.begin(), heights.end());
      const std::uint64_t median = heights[heights.size() / 2];
      if (max_peer_height > median + kMedianClampMargin) {
        VLOG_DEBUG(kSyncLogTarget, "🔍 [SYNC] Clamping max_height from {} to median {} (outlier detected, {} peers)",
                   max_peer_height, median, heights.size());
        max_peer_height = median;
      }
    }

    if (responses > 0) {
      VLOG_DEBUG(kSyncLogTarget, "🔍 [SYNC] Status check: Max Slot={}, Max Height={} (from {} peers)", max_peer_slot,
                 max_peer_height, responses);
    } else {
      VLOG_WARN(kSyncLogTarget, "⚠️ [SYNC] NO peers responded to status check! Queried {} candidates.", candidates);
      auto manager = sources.consensus_manager ? sources.consensus_manager() : nullptr;
      if (manager) {
        std::optional<std::pair<std::string, std::uint64_t>> tip;
        if (auto guard = co_await runtime::read_lock_with_timeout(*manager, kStatusConsensusLockWait)) {
          tip = consensus_best_tip(**guard);
        }
        if (tip && tip->second != 0 && tip->second > local.slot) {
          VLOG_WARN(kSyncLogTarget,
                    "🔍 [SYNC] Using consensus tip (slot {}) as fallback. Inferred slots_behind={} (local_slot={})",
                    tip->second, tip->second - local.slot, local.slot);
          max_peer_slot = std::max(max_peer_slot, tip->second);
        }
      }
    }

    bool height_source_valid = true;
    if (heights.empty()) {
      std::uint64_t gossip_height = 0;
      std::uint64_t gossip_reports = 0;
      peer_manager->peers().for_each([&](const std::string&, const network::PeerInfo& info) {
        const std::uint64_t h = info.best_block_index.load();
        if (h == 0) return;
        ++gossip_reports;
        gossip_height = std::max(gossip_height, h);
      });
      if (gossip_height > local.height) {
        VLOG_DEBUG(kSyncLogTarget, "🔍 [SYNC] HTTP /status silent; using gossip-tracked peer height: {} (from {} peers)",
                   gossip_height, gossip_reports);
        max_peer_height = gossip_height;
      } else {
        max_peer_height = local.height;
        height_source_valid = false;
      }
    }

    max_peer_slot = std::max(max_peer_slot, local.slot);
    slots_behind = max_peer_slot - local.slot;
    const std::uint64_t raw_blocks_behind = status_sub(max_peer_height, local.height);
    const bool startup_done = sources.startup_sync_complete && sources.startup_sync_complete();
    if (!height_source_valid) {
      blocks_behind = 0;
    } else if (startup_done && local.slot != 0 && raw_blocks_behind <= kStartupSuppressMaxBlocks &&
               slots_behind <= kStartupSuppressMaxSlots && max_peer_slot != 0) {
      blocks_behind = 0;
      const std::uint64_t margin = local.height > std::numeric_limits<std::uint64_t>::max() - 5
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : local.height + 5;
      if (max_peer_height > margin) {
        VLOG_DEBUG(kSyncLogTarget,
                   "⏭️ [SYNC] Suppressing peer block-height gap after startup (local_slot={}, peer_slot={}, "
                   "local_height={}, peer_height={})",
                   local.slot, max_peer_slot, local.height, max_peer_height);
      }
    } else {
      blocks_behind = raw_blocks_behind;
    }
    is_synced = slots_behind < kSyncThresholdSlots && blocks_behind < kSyncThresholdBlocks;
    sync_percentage = max_peer_slot == 0 ? 100.0
                                         : static_cast<double>(local.slot) / static_cast<double>(max_peer_slot) * 100.0;
  }

  validator::SyncStatusRecord record;
  record.highest_peer_slot = max_peer_slot;
  record.highest_peer_height = max_peer_height;
  record.slots_behind = slots_behind;
  record.blocks_behind = blocks_behind;
  record.in_sync = is_synced;
  validator::record_sync_status(record);
  const auto counts = validator::peer_status_check_counts();
  co_return status_json{{"current_slot", local.slot},
                        {"block_height", local.height},
                        {"max_peer_slot", max_peer_slot},
                        {"max_peer_block_height", max_peer_height},
                        {"slots_behind", slots_behind},
                        {"blocks_behind", blocks_behind},
                        {"is_synced", is_synced},
                        {"sync_percentage", sync_percentage},
                        {"peer_status_candidates", counts.candidates},
                        {"peer_status_responses", counts.answered},
                        {"peer_status_age_secs", counts.age_secs},
                        {"sync_threshold_slots", kSyncThresholdSlots},
                        {"sync_threshold_blocks", kSyncThresholdBlocks},
                        {"trust_mode", sync_trust_status()}};
}

runtime::Task<Result<std::uint64_t>> peer_tip_slot(std::shared_ptr<network::PeerManager> peer_manager) {
  if (!peer_manager || !peer_manager->config()) co_return Err(std::string("No peers responded with tip slot"));
  auto filtered = filter_consensus_peers(*peer_manager->config(), sync_peer_list(*peer_manager));
  if (filtered.kept.empty()) co_return Err(std::string("No peers responded with tip slot"));
  std::vector<runtime::Task<Result<PeerTip>>> probes;
  for (const auto& candidate : filtered.kept) probes.push_back(probe_peer_json(candidate.http_addr));
  auto joining = status_join_all(std::move(probes));
  const auto outcomes = co_await std::move(joining);
  std::uint32_t responded = 0;
  std::uint64_t max_tip_slot = 0;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const auto& candidate = filtered.kept[i];
    if (!outcomes[i]) {
      record_probe_failure(candidate.http_addr);
      VLOG_DEBUG(kSyncLogTarget, "⚠️  [SYNC] Cannot get tip slot from peer {}: {}", candidate.http_addr,
                 outcomes[i].error());
      continue;
    }
    ++responded;
    clear_probe_failure(candidate.http_addr);
    if (candidate.node_id) peer_manager->touch_peer(*candidate.node_id);
    const std::uint64_t slot = outcomes[i]->first;
    VLOG_DEBUG(kSyncLogTarget, "🔍 [SYNC] Peer {} has tip slot {}", candidate.http_addr, slot);
    max_tip_slot = std::max(max_tip_slot, slot);
  }
  if (responded == 0) co_return Err(std::string("No peers responded with tip slot"));
  if (filtered.filter_applied && filtered.skipped != 0) {
    VLOG_INFO(kSyncLogTarget, "🛡️ [SYNC] Peer tip max used consensus peers only; skipped {} zero-stake/observer peer(s)",
              filtered.skipped);
  }
  VLOG_INFO(kSyncLogTarget, "✅ [SYNC] Found {} {}peer(s), max peer tip slot is {}", responded,
            filtered.filter_applied ? "consensus " : "", max_tip_slot);
  co_return max_tip_slot;
}

runtime::Task<Result<std::uint64_t>> peer_actual_height(std::string address) {
  auto probing = probe_peer_json(address);
  auto tip = co_await std::move(probing);
  if (tip && tip->second != 0) co_return tip->second;
  auto getting = status_get_document(kActualHeightTimeout, fmt::format("http://{}/health", address),
                                     "Could not get actual height from peer");
  auto doc = co_await std::move(getting);
  if (!doc) co_return Err(std::move(doc.error()));
  if (auto height = status_unsigned(*doc, "block_height")) co_return *height;
  co_return Err(std::string("Could not get actual height from peer"));
}

runtime::Task<Result<std::uint64_t>> probe_ledger_slots(std::string address) {
  auto probing = probe_peer_json(address);
  auto tip = co_await std::move(probing);
  if (tip && tip->first != 0) co_return tip->first;
  auto getting = status_get_document(kLedgerSlotsTimeout, fmt::format("http://{}/ledger/slots", address),
                                     "Could not determine peer tip slot");
  auto doc = co_await std::move(getting);
  if (!doc) co_return Err(std::move(doc.error()));
  if (auto slot = status_unsigned(*doc, "current_slot")) co_return *slot;
  if (auto height = status_unsigned(*doc, "block_height")) co_return *height;
  co_return Err(std::string("Could not determine peer tip slot"));
}

runtime::Task<Result<std::uint64_t>> peer_block_count(std::shared_ptr<network::PeerManager> peer_manager) {
  if (!peer_manager || !peer_manager->config()) co_return Err(std::string("No peers responded with actual block height"));
  auto filtered = filter_consensus_peers(*peer_manager->config(), sync_peer_list(*peer_manager));
  if (filtered.kept.empty()) co_return Err(std::string("No peers responded with actual block height"));
  std::vector<runtime::Task<Result<std::uint64_t>>> probes;
  for (const auto& candidate : filtered.kept) probes.push_back(peer_actual_height(candidate.http_addr));
  auto joining = status_join_all(std::move(probes));
  const auto outcomes = co_await std::move(joining);
  std::uint64_t responses = 0;
  std::uint64_t max_height = 0;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const std::string& address = filtered.kept[i].http_addr;
    if (outcomes[i]) {
      ++responses;
      max_height = std::max(max_height, *outcomes[i]);
      VLOG_DEBUG(kSyncLogTarget, "🔍 [SYNC] Peer {} has actual block count {}", address, *outcomes[i]);
    } else {
      VLOG_DEBUG(kSyncLogTarget, "⚠️ [SYNC] Cannot get actual height from peer {}: {}", address, outcomes[i].error());
    }
  }
  if (responses == 0) co_return Err(std::string("No peers responded with actual block height"));
  if (filtered.filter_applied && filtered.skipped > 0) {
    VLOG_INFO(kSyncLogTarget,
              "🛡️ [SYNC] Peer block-count max used consensus peers only; skipped {} zero-stake/observer peer(s)",
              filtered.skipped);
  }
  co_return max_height;
}

runtime::Task<RankedSyncPeer> probe_peer_rank(SyncPeerCandidate candidate, std::string local_hash,
                                              std::shared_ptr<const node::NodeConfig> config, std::uint64_t local_slot,
                                              std::uint64_t local_height) {
  RankedSyncPeer ranked;
  ranked.candidate = candidate;
  auto probing = probe_peer_json(candidate.http_addr);
  auto tip = co_await std::move(probing);
  if (tip) {
    ranked.slot = tip->first;
    ranked.height = tip->second;
    ranked.chain_info_ok = true;
  } else {
    VLOG_DEBUG(kSyncLogTarget, "⚠️ [SYNC] Could not rank peer {} by chain_info: {}", candidate.http_addr, tip.error());
  }
  auto hashing = probe_peer_latest_block_hash(candidate.http_addr);
  const auto peer_hash = co_await std::move(hashing);
  ranked.same_tip = !local_hash.empty() && peer_hash && *peer_hash == local_hash && local_height >= ranked.height &&
                    local_slot >= ranked.slot;
  ranked.useful = ranked.slot > local_slot || (ranked.slot == local_slot && ranked.height > local_height);
  ranked.authority = config && is_consensus_peer(*config, candidate.http_addr, candidate.node_id);
  co_return ranked;
}

void sort_ranked_peers(std::vector<RankedSyncPeer>& ranked) {
  std::stable_sort(ranked.begin(), ranked.end(), [](const RankedSyncPeer& a, const RankedSyncPeer& b) {
    if (a.authority != b.authority) return a.authority;
    if (a.same_tip != b.same_tip) return !a.same_tip;
    if (a.useful != b.useful) return a.useful;
    if (a.chain_info_ok != b.chain_info_ok) return a.chain_info_ok;
    if (a.slot != b.slot) return a.slot > b.slot;
    if (a.height != b.height) return a.height > b.height;
    return a.candidate.http_addr < b.candidate.http_addr;
  });
}

std::string ranked_peers_log_text(const std::vector<RankedSyncPeer>& ranked) {
  std::string text;
  for (std::size_t i = 0; i < ranked.size() && i < kRankLogEntries; ++i) {
    const auto& r = ranked[i];
    if (i > 0) text += ", ";
    text += fmt::format("{}(slot={},h={},authority={},useful={},same_tip={})", r.candidate.http_addr, r.slot, r.height,
                        r.authority, r.useful, r.same_tip);
  }
  return text;
}

runtime::Task<std::vector<SyncPeerCandidate>> rank_sync_peers(std::vector<SyncPeerCandidate> candidates,
                                                              std::string local_hash,
                                                              std::shared_ptr<const node::NodeConfig> config,
                                                              std::uint64_t local_slot, std::uint64_t local_height) {
  if (candidates.size() <= 1) co_return candidates;
  std::vector<runtime::Task<RankedSyncPeer>> probes;
  for (const auto& candidate : candidates) {
    probes.push_back(probe_peer_rank(candidate, local_hash, config, local_slot, local_height));
  }
  auto joining = status_join_all(std::move(probes));
  std::vector<RankedSyncPeer> ranked = co_await std::move(joining);
  sort_ranked_peers(ranked);
  VLOG_INFO(kSyncLogTarget, "📋 [SYNC] Ranked peer candidates: {}", ranked_peers_log_text(ranked));
  std::vector<SyncPeerCandidate> out;
  out.reserve(ranked.size());
  for (auto& r : ranked) out.push_back(std::move(r.candidate));
  co_return out;
}

runtime::Task<std::optional<bool>> check_peer_genesis(std::string peer, std::shared_ptr<blockchain::ChainLock> chain) {
  std::optional<std::string> local;
  if (auto ledger = blockchain::ultra_ledger_handle()) {
    auto reading = ledger->get_ledger_block(0);
    auto stored = co_await std::move(reading);
    if (stored && !stored->hash.empty()) local = stored->hash;
  }
  if (!local && chain) {
    auto guard = co_await chain->read();
    const auto& window = (*guard).chain;
    if (!window.empty() && window.front().index == 0) local = window.front().hash;
  }
  if (!local) {
    const blockchain::Block genesis = blockchain::compute_genesis_hash();
    if (!genesis.hash.empty()) local = genesis.hash;
  }
  if (!local) co_return std::nullopt;
  auto fetching = fetch_blocks_with_fallback(peer, 0, 1);
  auto fetched = co_await std::move(fetching);
  if (!fetched) VLOG_DEBUG(kSyncLogTarget, "[GENESIS CHECK] Could not query peer {} block-0: {}", peer, fetched.error());
  if (!fetched || fetched->empty()) {
    VLOG_DEBUG(kSyncLogTarget, "[GENESIS CHECK] Peer {} returned no block-0 (likely pruned) — assuming same genesis",
               peer);
    co_return true;
  }
  co_return fetched->front().hash == *local;
}

}  // namespace velta::sync
