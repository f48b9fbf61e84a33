#include "api/health_report.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/api_snapshot.hpp"
#include "api/peer_table.hpp"
#include "api/sync_status_route.hpp"
#include "vornic/consensus_config.hpp"
#include "api/slot_progress.hpp"
#include "blockchain/execution/lumet_pool.hpp"
#include "blockchain/finality/turbo_finality.hpp"
#include "blockchain/state/state_flags.hpp"
#include "consensus/vote_gate.hpp"
#include "network/peer_manager.hpp"
#include "network/pin_store.hpp"
#include "node/config_checks.hpp"
#include "runtime/timer.hpp"
#include "tx_fabric/fabric.hpp"
#include "util/env.hpp"
#include "util/log.hpp"

namespace velta::api {
namespace {

using nlohmann::json;

constexpr std::size_t kHealthPeerSample = 12;
constexpr std::uint64_t kHealthAgeNever = std::numeric_limits<std::uint64_t>::max();
const std::string kHealthZeroHash(64, '0');

struct LatestHashCache {
  std::mutex mutex;
  std::string hash;
};

LatestHashCache& latest_hash_cache() {
  static LatestHashCache cache;
  return cache;
}

std::uint64_t health_gap(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::uint64_t health_age(std::int64_t now, std::uint64_t stamp) {
  if (stamp == 0) return kHealthAgeNever;
  const auto n = static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0));
  return health_gap(n, stamp);
}

std::uint64_t health_ms(runtime::Duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

struct HealthTip {
  std::uint64_t block_height = 0;
  std::string latest_block_hash;
  std::uint64_t last_block_slot = 0;
};

struct HealthPeers {
  std::uint64_t total = 0;
  std::uint64_t connected = 0;
  json sample = json::array();
};

runtime::Task<HealthTip> health_chain_tip(const StatusSources& sources, const HealthTimeouts& timeouts) {
  HealthTip tip;
  const auto chain = sources.chain.chain ? sources.chain.chain() : nullptr;
  if (chain) {
    if (auto guard = co_await chain->try_read_for(timeouts.chain)) {
      const blockchain::Blockchain& c = **guard;
      tip.block_height = chain_block_height(c);
      tip.latest_block_hash = blockchain::get_latest_hash(*guard);
      if (tip.latest_block_hash.empty()) tip.latest_block_hash = kHealthZeroHash;
      tip.last_block_slot = c.chain.empty() ? 0 : c.chain.back().slot;
      remember_latest_block_hash(tip.latest_block_hash);
      store_cached_block_height(tip.block_height);
      co_return tip;
    }
    VLOG_WARN(kApiHelperLogTarget, "[/health] Blockchain state lock >{}ms; returning cached block height",
              health_ms(timeouts.chain));
  }
  tip.latest_block_hash = cached_latest_block_hash().value_or(kHealthZeroHash);
  if (chain && sources.stored_latest_hash) {
    auto stored = co_await runtime::with_timeout(sources.stored_latest_hash(), timeouts.stored_hash);
    if (stored && *stored && !(*stored)->empty()) {
      tip.latest_block_hash = **stored;
      remember_latest_block_hash(tip.latest_block_hash);
    }
  }
  tip.block_height = cached_block_height();
  tip.last_block_slot = last_block_slot_mark();
  co_return tip;
}

runtime::Task<EngineFinality> health_engine_finality(const StatusSources& sources, const HealthTimeouts& timeouts) {
  const auto engine = sources.chain.engine ? sources.chain.engine() : nullptr;
  if (!engine) co_return EngineFinality{};
  auto guard = co_await engine->try_read_for(timeouts.engine);
  if (!guard) co_return EngineFinality{};
  co_return co_await read_engine_finality(const_cast<vornic::VornicBft&>(**guard));
}

// The live peer table: connected count, total and the first 12 sample entries.
HealthPeers live_peer_section(network::PeerManager& peers) {
  HealthPeers out;
  out.total = peer_table_count(peers);
  out.connected = peer_table_active_count(peers);
  const auto now = peers.now();
  peers.peers().for_each([&](const std::string&, const network::PeerInfo& peer) {
    if (out.sample.size() >= kHealthPeerSample) return;
    const bool connected =
        peer.is_connected(now) || (peer.gossip_state && peer.is_active_within(std::chrono::seconds(10), now));
    std::optional<std::string> quic_ip, udp_ip;
    std::optional<std::uint16_t> quic_port;
    if (peer.quic_addr) {
      quic_ip = peer.quic_addr->ip.to_string();
      quic_port = peer.quic_addr->port;
    }
    if (peer.udp_addr) udp_ip = peer.udp_addr->ip.to_string();
    out.sample.push_back(json{
        {"connected", connected},
        {"http", optional_text(peer_http_url(quic_ip, quic_port, udp_ip, peer.advertised_http_port))},
        {"id", peer.node_id},
        {"last_seen_secs", peer_seen_secs(peer, now)},
        {"quic", peer.quic_addr ? json(peer.quic_addr->to_string()) : json(nullptr)},
        {"udp", peer.udp_addr ? json(peer.udp_addr->to_string()) : json(nullptr)},
    });
  });
  return out;
}

runtime::Task<HealthPeers> health_peer_section(const StatusSources& sources,
                                               std::shared_ptr<network::PeerManager> manager) {
  if (sources.peer_snapshot) {
    if (auto snap = co_await sources.peer_snapshot(); snap && snap->built_at_secs != 0) {
      HealthPeers out{snap->total, snap->connected, json::array()};
      for (std::size_t i = 0; i < snap->entries.size() && i < kHealthPeerSample; ++i) {
        const auto& e = snap->entries[i];
        out.sample.push_back(json{{"connected", e.connected},
                                  {"id", e.id},
                                  {"last_seen_secs", e.last_seen_secs},
                                  {"quic", optional_text(e.quic)},
                                  {"udp", optional_text(e.udp)}});
      }
      co_return out;
    }
  }
  co_return live_peer_section(*manager);
}

runtime::Task<HealthPeers> health_peers(const StatusSources& sources, const HealthTimeouts& timeouts) {
  auto manager = sources.peer_manager ? sources.peer_manager() : nullptr;
  if (!manager) co_return HealthPeers{};
  auto peers = co_await runtime::with_timeout(health_peer_section(sources, std::move(manager)), timeouts.peers);
  if (peers) co_return std::move(*peers);
  VLOG_WARN(kApiHelperLogTarget, "[/health] Peer manager lock >{}ms; suppressing peer details",
            health_ms(timeouts.peers));
  co_return HealthPeers{};
}

json health_sync(const StatusSources& sources, std::uint64_t slot, std::uint64_t last_block_slot,
                 std::uint64_t connected_peers, std::int64_t now) {
  const bool initial_catchup = sources.initial_catchup_active && sources.initial_catchup_active();
  const bool lease = sources.sync_lease_active && sources.sync_lease_active();
  const ProductionGateReading gate = sources.production_gate ? sources.production_gate() : ProductionGateReading{};
  const CachedSyncView view = sources.sync_view ? sources.sync_view() : CachedSyncView{};
  const std::uint64_t lag = health_gap(slot, last_block_slot);
  const std::uint64_t view_age = health_age(now, view.updated_at_secs);
  const std::uint64_t gate_age = health_age(now, gate.recorded_at_secs);
  const bool fresh_view = view_age <= 30;
  const bool fresh_gate = gate_age < 31;
  std::uint64_t slots_behind = 0;
  if (fresh_view) {
    slots_behind = view.slots_behind;
    if (view.best_peer_slot > last_block_slot) {
      slots_behind = std::max(slots_behind, view.best_peer_slot - last_block_slot);
      if (lag >= 21) slots_behind = std::max(slots_behind, lag);
    }
  }
  const std::uint64_t blocks_behind = std::max(
      {fresh_gate ? gate.blocks_behind : 0, fresh_view ? view.blocks_behind : std::uint64_t{0}, slots_behind});
  const bool moving = blocks_behind > 0 && connected_peers > 0;
  const bool in_progress = lease || initial_catchup || (fresh_view ? (moving || !view.synced) : moving);
  return json{{"blocks_behind", blocks_behind},
              {"cached_is_synced", view.synced},
              {"cached_peer_block_height", view.best_peer_block_height},
              {"cached_peer_slot", view.best_peer_slot},
              {"cached_sync_age_secs", view_age},
              {"effective_observed_slot", std::max(slot, last_block_slot)},
              {"initial_catchup_active", initial_catchup},
              {"materialized_slot_lag", lag},
              {"materialized_tip_ahead_of_runtime", health_gap(last_block_slot, slot)},
              {"production_gate_blocks_behind", gate.blocks_behind},
              {"production_gate_blocks_behind_age_secs", gate_age},
              {"production_gate_blocks_behind_fresh", fresh_gate},
              {"runtime_slot_ahead_of_tip", lag},
              {"slots_behind", slots_behind},
              {"sync_in_progress", in_progress}};
}

json health_node(const StatusSources& sources) {
  const node::NodeConfig& config = sources.config();
  const std::string node_id = sources.node_id();
  const std::string raw_role = node::resolve_node_type(config);
  const std::string effective = consensus::effective_node_type(config);
  const std::uint64_t registered = sources.registered_stake(node_id);
  const bool can_vote = sources.vote_gate();
  const std::uint64_t local = can_vote ? registered : 0;
  const bool runtime_validator = !config.disable_consensus && raw_role == "validator";
  const bool voting = runtime_validator && can_vote && local != 0;
  return json{{"can_attempt_vote", can_vote},
              {"consensus_enabled", voting},
              {"disable_consensus", config.disable_consensus},
              {"effective_node_role", effective},
              {"is_rpc_observer", node::is_observer_node_type(effective)},
              {"is_validator_config", config.is_validator},
              {"is_validator_runtime", runtime_validator},
              {"is_voting_validator", voting},
              {"local_consensus_weight", local},
              {"node_id", node_id},
              {"node_role", effective},
              {"raw_node_role", raw_role},
              {"registered_consensus_weight", registered}};
}

// The registered Lumet pool's statistics; they never wait on the pool's locks.
json health_lumet() {
  const auto pipeline = blockchain::tarsel_scheduler_handle();
  if (!pipeline) return json{{"enabled", false}};
  const blockchain::LumetStats s = blockchain::lumet_stats(*pipeline);
  return json{{"avg_parallelism", s.avg_parallelism},
              {"avg_wavefront_size", s.avg_wavefront_size},
              {"conflict_rate", s.conflict_rate},
              {"conflicts_detected", s.conflicts_detected},
              {"current_wavefront_size", s.current_wavefront_size},
              {"enabled", true},
              {"lock_shards", s.lock_shards},
              {"preexec_hits", s.preexec_hits},
              {"preexec_misses", s.preexec_misses},
              {"transactions_processed", s.transactions_processed},
              {"wavefronts_executed", s.wavefronts_executed}};
}

json health_fabric() {
  const std::shared_ptr<tx_fabric::TxFabric> fabric = tx_fabric::global_tx_fabric();
  if (!fabric) return json{{"enabled", false}};
  json per_shard = json::array();
  std::uint64_t total_mempool = 0;
  for (std::uint16_t shard = 0; shard < fabric->shard_count; ++shard) {
    const tx_fabric::LaneSet* lanes = fabric->shard_lanes(shard);
    const std::uint64_t depth = lanes != nullptr ? lanes->pending() : 0;
    total_mempool += depth;
    per_shard.push_back(json{{"mempool_depth", depth}, {"pending_lane_depth", depth}, {"shard_id", shard}});
  }
  return json{{"enabled", true},
              {"legacy_lanes_depth", fabric->main_lanes.pending()},
              {"max_non_system_admission_depth", fabric->config.max_pending_non_system},
              {"max_system_admission_depth", fabric->config.max_pending_system},
              {"non_system_admission_depth", fabric->non_system_claims->depth()},
              {"per_shard", std::move(per_shard)},
              {"shard_count", fabric->shard_count},
              {"shard_partitioned_builder", shard_partitioned_builder_enabled()},
              {"system_admission_depth", fabric->system_claims->depth()},
              {"total_mempool_depth", total_mempool},
              {"total_pending_lane_depth", tx_fabric::fabric_pending_total(*fabric)}};
}

json finality_progress_section(const std::optional<vornic::FinalityProgress::Reading>& finality) {
  if (!finality) return json{{"tracked", false}};
  const auto still = std::chrono::duration_cast<std::chrono::seconds>(finality->still);
  return json{{"seconds_since_advance", static_cast<std::uint64_t>(still.count())},
              {"stall_limit_secs", static_cast<std::uint64_t>(kFinalityStallLimit.count())},
              {"stalled", finality->still > kFinalityStallLimit},
              {"tracked", true}};
}

}  // namespace

HealthVerdict health_verdict(const std::optional<vornic::FinalityProgress::Reading>& finality, bool transition_failed) {
  if (finality && finality->still > kFinalityStallLimit) {
    const auto still = std::chrono::duration_cast<std::chrono::seconds>(finality->still);
    return {"critical", fmt::format("finalized slot {} has not advanced for {}s (limit {}s)", finality->slot,
                                    still.count(), kFinalityStallLimit.count())};
  }
  if (transition_failed) return {"degraded", "epoch transition failed"};
  return {"ok", std::nullopt};
}

void remember_latest_block_hash(const std::string& hash) {
  if (std::all_of(hash.begin(), hash.end(), [](char c) { return c == '0'; })) return;
  auto& cache = latest_hash_cache();
  std::lock_guard lock(cache.mutex);
  cache.hash = hash;
}

std::optional<std::string> cached_latest_block_hash() {
  auto& cache = latest_hash_cache();
  std::lock_guard lock(cache.mutex);
  if (cache.hash.empty()) return std::nullopt;
  return cache.hash;
}

bool shard_partitioned_builder_enabled() {
  const std::optional<std::string> value = util::env_text("VELTA_ENABLE_SHARD_PARTITIONED_BLOCK_BUILDER");
  if (!value) return true;
  for (std::string_view off : {"0", "no", "off", "false"}) {
    if (util::equals_ignore_ascii_case(*value, off)) return false;
  }
  return true;
}

runtime::Task<std::string> build_health_document(const StatusSources& sources, const HealthTimeouts& timeouts) {
  const std::uint64_t slot = sources.chain.runtime_slot ? sources.chain.runtime_slot().value_or(0) : 0;
  const HealthTip tip = co_await health_chain_tip(sources, timeouts);
  const EngineFinality raw = co_await health_engine_finality(sources, timeouts);
  const EngineFinality held = clamp_finality(raw, tip.last_block_slot);
  HealthPeers peers = co_await health_peers(sources, timeouts);

  const bool transition_failed = false;  // nothing records a failed epoch transition
  const std::uint64_t failed_epoch = 0;
  const std::int64_t now = sources.now_secs();
  const auto finality = sources.finality_progress ? sources.finality_progress() : std::nullopt;
  const HealthVerdict verdict = health_verdict(finality, transition_failed);

  json doc;
  doc["block_height"] = tip.block_height;
  doc["consensus_clock"] = nlohmann::json::parse(vornic::consensus_config_report(7, sources.genesis_hash()));
  doc["epoch_health"] = json{{"failed_epoch", failed_epoch}, {"transition_failed", transition_failed}};
  doc["fabric"] = health_fabric();
  doc["finality_checkpoint"] = json{{"block_height", tip.block_height},
                                    {"hash", held.hash},
                                    {"slot", held.slot},
                                    {"source", "canonical-materialized"}};
  doc["finalized_hash"] = held.hash;
  doc["finality_progress"] = finality_progress_section(finality);
  doc["finalized_slot"] = held.slot;
  doc["last_block_slot"] = tip.last_block_slot;
  doc["latest_block_hash"] = tip.latest_block_hash;
  doc["lumet"] = health_lumet();
  doc["node"] = health_node(sources);
  // The orphan pool is not built: its counters are all zero.
  doc["orphan_pool"] = json{{"current_count", 0},
                            {"pending_parents", 0},
                            {"total_drained", 0},
                            {"total_evicted", 0},
                            {"total_inserted", 0}};
  doc["peers"] = json{{"connected", peers.connected}, {"sample", std::move(peers.sample)}, {"total", peers.total}};
  doc["raw_finalized_hash"] = raw.hash;
  doc["raw_finalized_slot"] = raw.slot;
  doc["security"] = json{{"identity_binding_rejections", network::IDENTITY_BINDING_FAILURES.load()}};
  doc["slot"] = slot;
  doc["slot_progress"] = build_slot_progress(slot, tip.block_height, tip.last_block_slot, held.slot);
  doc["state_verification"] = json{{"account_state_untrusted", blockchain::is_account_state_untrusted()},
                                   {"account_writes_paused", false},
                                   {"hard_reject_enabled", true},
                                   {"hard_rejected_blocks", 0},
                                   {"store_block_consecutive_mismatches", 0},
                                   {"store_block_mismatch_limit", 50},
                                   {"verified_blocks", 0}};
  doc["status"] = verdict.status;
  doc["status_reason"] = verdict.reason ? json(*verdict.reason) : json(nullptr);
  doc["sync"] = health_sync(sources, slot, tip.last_block_slot, peers.connected, now);
  doc["timestamp"] = now;
  // The sync trust record is not kept yet: its inactive form.
  doc["trust_mode"] = inactive_trust_mode();
  doc["turbo_finality"] = json{
      {"bls_qc_path", "not_initialized"}, {"canonical_vote_path", "ed25519_vornic"}, {"initialized", false}};
  if (auto turbo = blockchain::get_turbo_finality()) {
    auto& out = doc["turbo_finality"];
    out["initialized"] = true;
    auto metrics_read = runtime::read_lock_with_timeout(turbo->metrics, std::chrono::milliseconds(500));
    if (auto m = co_await std::move(metrics_read)) {
      const blockchain::TurboFinalityMetrics& v = **m;
      out["bls_qc_path"] = "registry_initialized_metrics_only";
      out["metrics"] = json{{"avg_finality_ms", v.avg_finality_ms},
                            {"certificates_generated", v.certificates_generated},
                            {"duplicate_votes_rejected", v.duplicate_votes_rejected},
                            {"failed_aggregations", v.failed_aggregations},
                            {"invalid_votes_rejected", v.invalid_votes_rejected},
                            {"max_finality_ms", v.max_finality_ms},
                            {"min_finality_ms", v.min_finality_ms},
                            {"p99_finality_ms", v.p99_finality_ms},
                            {"pipeline_utilization", v.pipeline_utilization},
                            {"total_votes_processed", v.total_votes_processed},
                            {"within_deadline_count", v.within_deadline_count},
                            {"within_target_count", v.within_target_count}};
    } else {
      out["bls_qc_path"] = "registry_initialized_metrics_timeout";
      out["metrics_timeout"] = true;
    }
  }
  co_return doc.dump();
}

runtime::Task<http::Response> build_health_report() {
  co_return http::Response::json(co_await build_health_document(StatusSources::process(), HealthTimeouts{}));
}

http::Handler health_report_handler(StatusSources sources) {
  return [sources = std::move(sources)](const http::Request&, const http::PathParams&) -> runtime::Task<http::Response> {
    co_return http::Response::json(co_await build_health_document(sources, HealthTimeouts{}));
  };
}

}  // namespace velta::api
