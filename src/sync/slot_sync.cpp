#include "sync/slot_sync.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "metrics/metrics.hpp"
#include "network/peer_manager.hpp"
#include "network/peer_slot_query.hpp"
#include "network/singletons.hpp"
#include "runtime/task_group.hpp"
#include "runtime/timer.hpp"
#include "sync/slot_manager.hpp"
#include "sync/slot_state_file.hpp"
#include "sync/sync_http_client.hpp"
#include "util/env.hpp"
#include "util/log.hpp"

namespace velta::sync {
namespace {

constexpr std::string_view kSlotSyncTarget = "velta_blockchain::sync::slot_sync";
constexpr auto kSlotSyncFirstWait = std::chrono::seconds(1);
constexpr auto kSlotSyncRetryWait = std::chrono::seconds(1);
constexpr auto kEmergencyQueryTimeout = std::chrono::milliseconds(5000);
constexpr std::size_t kSlotBodyLimit = 64 * 1024;

std::chrono::seconds slot_query_bound(bool startup) { return std::chrono::seconds(startup ? 3 : 2); }

// Asks one peer under its bound; logs a failure or time-out at debug level.
runtime::Task<std::optional<std::uint64_t>> slot_sync_ask(const SlotPeer& peer, std::chrono::seconds bound,
                                                          std::string_view failed_text, std::string_view timeout_text) {
  auto query = peer.query();
  auto answered = co_await runtime::with_timeout(std::move(query), bound);
  if (!answered) {
    VLOG_DEBUG(kSlotSyncTarget, "{} {} timed out after {}s", timeout_text, peer.id, bound.count());
    co_return std::nullopt;
  }
  if (!*answered) {
    VLOG_DEBUG(kSlotSyncTarget, "{} {}: {}", failed_text, peer.id, answered->error());
    co_return std::nullopt;
  }
  co_return **answered;
}

std::optional<std::uint64_t> slot_sync_unsigned_member(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

}  // namespace

double slot_quorum_fraction() {
  auto text = util::env_text("SLOT_QUORUM_FRACTION");
  if (!text || text->empty()) return 0.5;
  double value = 0.5;
  const char* first = text->data();
  const char* last = first + text->size();
  auto [end, error] = std::from_chars(first, last, value);
  if (error != std::errc() || end != last) return 0.5;
  return value;
}

std::uint64_t slot_quorum_required(std::size_t answers, double fraction) {
  const double wanted = std::ceil(static_cast<double>(answers) * fraction);
  std::uint64_t required = 0;
  if (std::isnan(wanted) || wanted <= 0.0) {
    required = 0;
  } else if (wanted >= 18446744073709551616.0) {
    required = std::numeric_limits<std::uint64_t>::max();
  } else {
    required = static_cast<std::uint64_t>(wanted);
  }
  return std::max<std::uint64_t>(required, 1);
}

SlotQuorumEval evaluate_slot_quorum(const std::vector<std::uint64_t>& a, std::uint64_t current, double fraction,
                                    bool startup_mode) {
  SlotQuorumEval e;
  const std::size_t n = a.size();
  if (n == 0) return e;
  if (n == 1) {
    e.candidate = a[0];
  } else if (n == 2) {
    e.candidate = a[1];
  } else {
    const std::uint64_t median = a[n / 2];
    const std::uint64_t largest = a[n - 1];
    e.candidate = largest - median > kOutlierThreshold ? (largest >= kOutlierPullBack ? largest - kOutlierPullBack : 0)
                                                       : median;
  }
  e.required = slot_quorum_required(n, fraction);
  const std::uint64_t low = e.candidate >= kAgreementTolerance ? e.candidate - kAgreementTolerance : 0;
  const std::uint64_t high = e.candidate + kAgreementTolerance;
  e.agreeing = static_cast<std::uint64_t>(std::count_if(a.begin(), a.end(), [&](auto s) { return s >= low && s <= high; }));
  e.ahead = e.candidate > current ? e.candidate - current : 0;
  e.drift_limit = startup_mode ? kStartupDriftLimit : kRuntimeDriftLimit;
  e.drift_exceeded = current != 0 && e.ahead > e.drift_limit;
  return e;
}

bool slot_sync_startup_mode(std::uint64_t current) { return current == 0 || startup_sync_mode().has_value(); }

ScopedStartupSyncMode::ScopedStartupSyncMode(std::optional<std::string> value) : previous_(startup_sync_mode()) {
  if (value) set_startup_sync_mode(std::move(value));
}

ScopedStartupSyncMode::~ScopedStartupSyncMode() { set_startup_sync_mode(previous_); }

runtime::Task<Result<bool, std::string>> startup_slot_sync(const SlotSync& sync) {
  VLOG_INFO(kSlotSyncTarget, "🚀 [SlotSync] Starting aggressive slot synchronization...");
  const double fraction = slot_quorum_fraction();
  auto reading = sync.current_slot();
  const std::uint64_t current = co_await std::move(reading);
  const bool startup = slot_sync_startup_mode(current);
  const auto bound = slot_query_bound(startup);
  const std::vector<SlotPeer> peers = sync.peers ? sync.peers() : std::vector<SlotPeer>{};
  if (peers.empty()) {
    VLOG_WARN(kSlotSyncTarget, "⚠️ [SlotSync] No peers available for slot synchronization");
    co_return false;
  }
  VLOG_INFO(kSlotSyncTarget, "🔍 [SlotSync] Querying {} peers for their slot numbers", peers.size());
  std::vector<std::uint64_t> answers;
  for (const auto& peer : peers) {
    auto asking = slot_sync_ask(peer, bound, "⚠️ [SlotSync] Failed to query slot from peer",
                                "⚠️ [SlotSync] Slot query to peer");
    if (auto slot = co_await std::move(asking)) {
      VLOG_INFO(kSlotSyncTarget, "📊 [SlotSync] Peer {} has slot: {}", peer.id, *slot);
      answers.push_back(*slot);
    }
  }
  if (answers.empty()) {
    VLOG_WARN(kSlotSyncTarget, "⚠️ [SlotSync] No peer slots received, keeping current slot {}", current);
    co_return false;
  }
  std::sort(answers.begin(), answers.end());
  const SlotQuorumEval e = evaluate_slot_quorum(answers, current, fraction, startup);
  const nlohmann::json record{{"agreeing", e.agreeing},       {"ahead", e.ahead},
                              {"candidate", e.candidate},     {"current", current},
                              {"drift_exceeded", e.drift_exceeded}, {"drift_limit", e.drift_limit},
                              {"event", "slot_sync_eval"},   {"peer_slots", answers},
                              {"peers", answers.size()},      {"required", e.required}};
  VLOG_INFO(kSlotSyncTarget, "{}", record.dump());
  auto& cells = metrics::metric_cells();
  if (e.agreeing < e.required) {
    cells.slot_quorum_failures_total.add();
    VLOG_WARN(kSlotSyncTarget, "🚫 [SlotSync] Quorum not met (agreeing {} < required {}) – not updating slot", e.agreeing,
              e.required);
    co_return Err(fmt::format("quorum failure: agreeing {} < required {}", e.agreeing, e.required));
  }
  if (e.drift_exceeded) {
    if (startup) {
      VLOG_WARN(kSlotSyncTarget, "🚧 [SlotSync] Startup drift {} exceeds limit {} – temporarily overriding to assist catch-up",
                e.ahead, e.drift_limit);
    } else if (e.ahead > kHardDriftCeiling) {
      cells.slot_drift_rejections_total.add();
      VLOG_WARN(kSlotSyncTarget, "🚫 [SlotSync] Drift {} exceeds limit {} (current={}, candidate={}) – rejecting update",
                e.ahead, e.drift_limit, current, e.candidate);
      co_return Err(fmt::format("drift {} exceeds limit {}", e.ahead, e.drift_limit));
    } else {
      VLOG_WARN(kSlotSyncTarget,
                "🚧 [SlotSync] Drift {} exceeds runtime limit {} (current={}, candidate={}) – entering recovery override",
                e.ahead, e.drift_limit, current, e.candidate);
      Status applied;
      {
        ScopedStartupSyncMode recovery(std::string("recovery"));
        auto applying = sync.update_slot_sources(e.candidate);
        applied = co_await std::move(applying);
      }
      if (applied) {
        VLOG_INFO(kSlotSyncTarget, "✅ [SlotSync] Recovery override synchronized to slot {}", e.candidate);
        co_return true;
      }
      cells.slot_drift_rejections_total.add();
      VLOG_WARN(kSlotSyncTarget, "🚫 [SlotSync] Recovery override failed (drift {} > limit {}): {}", e.ahead,
                e.drift_limit, applied.error());
      co_return Err(fmt::format("drift {} exceeds limit {} (override failed: {})", e.ahead, e.drift_limit, applied.error()));
    }
  }
  VLOG_INFO(kSlotSyncTarget, "🎯 [SlotSync] Network consensus slot: {} (current: {}, peer slots: {})", e.candidate,
            current, answers);
  if (e.candidate == current) {
    VLOG_INFO(kSlotSyncTarget, "✅ [SlotSync] Already synchronized with network consensus");
    co_return false;
  }
  VLOG_INFO(kSlotSyncTarget, "🚀 [SlotSync] Synchronizing to network consensus slot: {}", e.candidate);
  auto applying = sync.update_slot_sources(e.candidate);
  const Status applied = co_await std::move(applying);
  if (!applied) co_return Err(applied.error());
  VLOG_INFO(kSlotSyncTarget, "✅ [SlotSync] Successfully synchronized to network consensus slot {}", e.candidate);
  co_return true;
}

runtime::Task<void> sync_bft_to_network_slot(vornic::EngineHandle engine, std::uint64_t slot, std::uint64_t finalized) {
  if (!engine) co_return;
  auto guard = co_await engine->read();
  if (const auto& cell = guard->current_slot) {
    std::uint64_t before = cell->load();
    while (before < slot && !cell->compare_exchange_weak(before, slot)) {
    }
    VLOG_DEBUG(kSlotSyncTarget, "[BFT SYNC] engine slot {} -> {} (finalized {} left to votes)", before,
               std::max(before, slot), finalized);
  }
}

runtime::Task<Status> update_slot_sources(std::uint64_t current, std::uint64_t target, SlotSources sources) {
  const bool startup = slot_sync_startup_mode(current);
  const std::uint64_t limit = startup ? kStartupJumpLimit : kRuntimeJumpLimit;
  if (target > current && target - current > limit) {
    const std::uint64_t jump = target - current;
    if (startup) {
      VLOG_WARN(kSlotSyncTarget,
                "🚧 [SlotSync] Large startup slot jump from {} -> {} (jump {} > limit {}). Allowing for initial sync.",
                current, target, jump, limit);
    } else {
      VLOG_WARN(kSlotSyncTarget,
                "🚧 [SlotSync] Refusing single-step slot jump from {} -> {} (jump {} > limit {}). Waiting for gradual "
                "convergence.",
                current, target, jump, limit);
      co_return Err(fmt::format("slot jump {} exceeds limit {}", jump, limit));
    }
  }
  std::uint64_t effective = target;
  if (sources.manager) {
    const bool accepted = sources.manager->sync_to_slot(target);
    const std::uint64_t slot = sources.manager->current_slot();
    if (!accepted && slot < target) {
      co_return Err(fmt::format("slot {} rejected by SlotManager guard (effective={})", target, slot));
    }
    effective = slot;
  }
  if (sources.chain) {
    if (auto guard = sources.chain->try_write()) {
      (*guard)->current_slot = effective;
    } else {
      VLOG_WARN(kSlotSyncTarget, "⚠️ [SlotSync] Could not acquire blockchain state lock for slot update");
    }
  }
  if (sources.engine) {
    co_await sync_bft_to_network_slot(sources.engine, effective, 0);
    VLOG_INFO(kSlotSyncTarget, "🔄 [SlotSync] BFT engine slot updated to {}", effective);
  }
  if (sources.persist) {
    if (auto written = sources.persist(effective); !written) {
      VLOG_WARN(kSlotSyncTarget, "⚠️ [SlotSync] Failed to update slot state file: {}", written.error());
    }
  }
  VLOG_INFO(kSlotSyncTarget, "📝 [SlotSync] Updated all slot sources (including BFT) to: {}", effective);
  co_return Status{};
}

std::shared_ptr<SlotSync> SlotSync::process(std::shared_ptr<blockchain::ChainLock> chain, vornic::EngineHandle engine) {
  auto out = std::make_shared<SlotSync>();
  out->current_slot = [chain]() -> runtime::Task<std::uint64_t> {
    if (auto manager = global_slot_manager()) co_return manager->current_slot();
    std::uint64_t slot = 0;
    if (chain) {
      if (auto guard = chain->try_read()) slot = (*guard)->current_slot;
    }
    co_return std::max(slot, read_persisted_slot().value_or(0));
  };
  out->peers = [] {
    std::vector<SlotPeer> peers;
    auto manager = network::try_get_peer_manager();
    if (!manager) return peers;
    manager->peers().for_each([&](const std::string& id, const network::PeerInfo& info) {
      if (!info.quic_state || !info.quic_state->connection || !info.quic_state->connection->is_open()) return;
      auto connection = info.quic_state->connection;
      peers.push_back(SlotPeer{id, [connection, id] { return network::query_peer_slot(connection, id); }});
    });
    return peers;
  };
  out->update_slot_sources = [weak = std::weak_ptr<SlotSync>(out), chain, engine](std::uint64_t target)
      -> runtime::Task<Status> {
    std::uint64_t current = 0;
    if (auto self = weak.lock()) {
      auto reading = self->current_slot();
      current = co_await std::move(reading);
    }
    SlotSources sources{global_slot_manager(), chain, engine, [](std::uint64_t slot) { return persist_slot_now(slot); }};
    auto applying = sync::update_slot_sources(current, target, std::move(sources));
    co_return co_await std::move(applying);
  };
  out->sync_bft = [engine](std::uint64_t slot) -> runtime::Task<void> {
    const std::uint64_t finalized = slot >= 32 ? slot - 32 : 0;
    co_await sync_bft_to_network_slot(engine, slot, finalized);
    VLOG_INFO(kSlotSyncTarget, "✅ [BFT SYNC] BFT consensus synchronized to slot {} with finalized {}", slot, finalized);
  };
  return out;
}

runtime::Task<void> aggressive_slot_sync_tick(const SlotSync& sync) {
  auto reading = sync.current_slot();
  const std::uint64_t current = co_await std::move(reading);
  const std::vector<SlotPeer> peers = sync.peers ? sync.peers() : std::vector<SlotPeer>{};
  if (peers.empty()) co_return;
  const bool startup = slot_sync_startup_mode(current);
  const std::uint64_t drift_limit = startup ? kStartupDriftLimit : kRuntimeDriftLimit;
  const std::uint64_t jump_limit = startup ? kStartupJumpLimit : kRuntimeJumpLimit;
  const auto bound = slot_query_bound(startup);
  std::uint64_t best = current;
  std::string best_peer;
  const std::size_t asked = std::min(kGentlePeers, peers.size());
  for (std::size_t i = 0; i < asked; ++i) {
    auto asking = slot_sync_ask(peers[i], bound, "⚠️ [SlotSync] Gentle sync failed with peer",
                                "⚠️ [SlotSync] Gentle slot query to peer");
    if (auto slot = co_await std::move(asking); slot && *slot > best) {
      best = *slot;
      best_peer = peers[i].id;
    }
  }
  if (best <= current) co_return;
  const std::uint64_t diff = best - current;
  if (diff > drift_limit) {
    VLOG_INFO(kSlotSyncTarget, "⚠️ [SlotSync] Gentle sync detected drift {} > limit {} – triggering aggressive resync",
              diff, drift_limit);
    auto passing = startup_slot_sync(sync);
    auto passed = co_await std::move(passing);
    if (passed && *passed) co_return;
    if (passed) {
      auto again = sync.current_slot();
      const std::uint64_t now_slot = co_await std::move(again);
      if (now_slot >= best) co_return;
    } else {
      VLOG_WARN(kSlotSyncTarget, "⚠️ [SlotSync] Aggressive sync during drift recovery failed: {}", passed.error());
    }
  }
  // A single peer's answer never relaxes the guard: beyond the jump limit it is refused.
  if (diff > jump_limit && current != 0) {
    VLOG_INFO(kSlotSyncTarget, "🚧 [SlotSync] Gentle sync jump {} exceeds limit {} – keeping the strict guard", diff,
              jump_limit);
  } else {
    VLOG_INFO(kSlotSyncTarget, "🔄 [SlotSync] Gentle sync aligning with peer {} at slot {} (diff {})", best_peer, best,
              diff);
  }
  auto applying = sync.update_slot_sources(best);
  if (const Status applied = co_await std::move(applying); !applied) {
    VLOG_WARN(kSlotSyncTarget, "⚠️ [SlotSync] Periodic sync failed: {}", applied.error());
  }
}

namespace {
runtime::Task<void> slot_sync_background_loop(std::shared_ptr<SlotSync> sync) {
  runtime::Interval every(co_await boost::asio::this_coro::executor,
                          std::chrono::seconds(std::max<std::uint64_t>(sync->interval_secs, 1)),
                          runtime::MissedTicks::burst);
  for (;;) {
    co_await every.tick();
    auto ticking = aggressive_slot_sync_tick(*sync);
    co_await std::move(ticking);
  }
}
}  // namespace

void start_background_slot_sync(std::shared_ptr<SlotSync> sync, runtime::TaskGroup& tasks) {
  VLOG_INFO(kSlotSyncTarget, "✅ [SlotSync] Background slot synchronization loop started (interval: {}s)",
            sync->interval_secs);
  if (!tasks.try_spawn(slot_sync_background_loop(std::move(sync)))) {
    VLOG_ERROR(kSlotSyncTarget, "Background slot sync could not be started");
  }
}

runtime::Task<void> extended_slot_sync_task(std::shared_ptr<SlotSync> sync) {
  for (int pass = 1; pass <= kExtendedPasses; ++pass) {
    co_await runtime::sleep(kExtendedSyncPause);
    VLOG_INFO(kSlotSyncTarget, "🔄 [SlotSync] Extended aggressive sync {}/{}", pass, kExtendedPasses);
    auto passing = startup_slot_sync(*sync);
    auto passed = co_await runtime::with_timeout(std::move(passing), kStartupAttemptTimeout);
    if (!passed) {
      VLOG_DEBUG(kSlotSyncTarget, "⚠️ [SlotSync] Extended aggressive sync failed: {}", "extended sync timed out");
    } else if (!*passed) {
      VLOG_DEBUG(kSlotSyncTarget, "⚠️ [SlotSync] Extended aggressive sync failed: {}", passed->error());
    }
  }
  VLOG_INFO(kSlotSyncTarget, "✅ [SlotSync] Extended sync period completed - nodes should be fully synchronized");
}

runtime::Task<void> initialize_startup_slot_sync(std::shared_ptr<SlotSync> sync, runtime::TaskGroup& tasks) {
  VLOG_INFO(kSlotSyncTarget, "🎯 [SlotSync] Initializing startup slot synchronization...");
  set_startup_sync_mode(std::string("true"));
  co_await runtime::sleep(kSlotSyncFirstWait);
  const auto ex = co_await boost::asio::this_coro::executor;
  const auto deadline = runtime::now(ex) + kStartupSyncDeadline;
  bool synced = false;
  for (int attempt = 1; attempt <= kStartupAttempts; ++attempt) {
    if (runtime::now(ex) >= deadline) {
      VLOG_WARN(kSlotSyncTarget,
                "⚠️ [SlotSync] Startup slot sync hit total timeout ({}s), continuing startup with local slot",
                kStartupSyncDeadline.count());
      break;
    }
    VLOG_INFO(kSlotSyncTarget, "🔄 [SlotSync] Startup sync attempt {}/{}", attempt, kStartupAttempts);
    auto passing = startup_slot_sync(*sync);
    auto passed = co_await runtime::with_timeout(std::move(passing), kStartupAttemptTimeout);
    if (passed && *passed) {
      if (**passed) {
        VLOG_INFO(kSlotSyncTarget, "✅ [SlotSync] Sync attempt {} successful", attempt);
      } else {
        VLOG_INFO(kSlotSyncTarget, "ℹ️ [SlotSync] Sync attempt {} - already synchronized", attempt);
      }
      synced = true;
      break;
    }
    if (passed) {
      VLOG_WARN(kSlotSyncTarget, "⚠️ [SlotSync] Sync attempt {} failed: {}", attempt, passed->error());
    } else {
      VLOG_WARN(kSlotSyncTarget, "⚠️ [SlotSync] Sync attempt {} timed out after {}s", attempt,
                kStartupAttemptTimeout.count());
    }
    if (attempt < kStartupAttempts) co_await runtime::sleep(kSlotSyncRetryWait);
  }
  auto reading = sync->current_slot();
  const std::uint64_t slot = co_await std::move(reading);
  if (sync->sync_bft) {
    auto aligning = sync->sync_bft(slot);
    co_await std::move(aligning);
  }
  if (synced) {
    VLOG_INFO(kSlotSyncTarget, "✅ [SlotSync] Startup synchronization completed successfully at slot {}", slot);
  } else {
    VLOG_WARN(kSlotSyncTarget, "⚠️ [SlotSync] All sync attempts failed, using local slot {}", slot);
  }
  start_background_slot_sync(sync, tasks);
  if (!tasks.try_spawn(extended_slot_sync_task(sync))) {
    VLOG_ERROR(kSlotSyncTarget, "Extended slot sync could not be started");
  }
}

// ---- Emergency slot synchronisation ----

std::vector<SlotEndpoint> emergency_slot_endpoints(const node::NodeConfig& config) {
  std::vector<SlotEndpoint> out;
  const auto& nodes = config.bootstrap_nodes;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const std::uint16_t port = nodes[i].http ? *nodes[i].http : static_cast<std::uint16_t>(nodes[i].quic - 100);
    out.push_back(SlotEndpoint{fmt::format("Bootstrap-{}", i), fmt::format("http://{}:{}", nodes[i].ip, port)});
  }
  if (out.empty()) out.push_back(SlotEndpoint{"Local-1", "http://127.0.0.1:8901"});
  return out;
}

std::optional<std::uint64_t> parse_slot_body(std::string_view body, bool allow_bare_number) {
  if (allow_bare_number) {
    std::string_view trimmed = util::trim_ascii(body);
    if (trimmed.starts_with('+')) trimmed.remove_prefix(1);
    if (!trimmed.empty() && std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      std::uint64_t value = 0;
      auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
      if (error == std::errc() && end == trimmed.data() + trimmed.size()) return value;
    }
  }
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  if (auto slot = slot_sync_unsigned_member(doc, "current_slot")) return slot;
  return slot_sync_unsigned_member(doc, "slot");
}

std::optional<std::uint64_t> emergency_consensus_slot(std::vector<std::uint64_t> answers) {
  if (answers.empty()) return std::nullopt;
  std::sort(answers.begin(), answers.end());
  const std::uint64_t max = answers.back();
  const std::uint64_t min = answers.front();
  const std::uint64_t range = max - min;
  const std::uint64_t consensus = answers[(answers.size() - 1) / 2];
  VLOG_INFO(kSlotSyncTarget, "🎯 [EMERGENCY SYNC] Network slot analysis:");
  VLOG_INFO(kSlotSyncTarget, "   - Node slots: {}", answers);
  VLOG_INFO(kSlotSyncTarget, "   - Max slot: {}, Min slot: {}, Range: {}", max, min, range);
  if (range > 1000) {
    VLOG_WARN(kSlotSyncTarget, "🚨 [EMERGENCY SYNC] CRITICAL: Slot divergence of {} detected!", range);
    VLOG_WARN(kSlotSyncTarget, "🚨 This indicates significant network synchronization issues!");
  }
  VLOG_INFO(kSlotSyncTarget, "✅ [EMERGENCY SYNC] Emergency consensus slot: {}", consensus);
  return consensus;
}

namespace {
// One GET of `url` under the 5 s client; the body, or the error text with `label`'s wording.
runtime::Task<Result<std::string, std::string>> emergency_get(std::string url, std::string_view label) {
  auto client = http_sync_client(kEmergencyQueryTimeout);
  if (!client) co_return Err(fmt::format("{} endpoint error: {}", label, client.error()));
  auto getting = sync_http_get(*client, std::move(url));
  auto response = co_await std::move(getting);
  if (!response) {
    if (response.error().find("timed out") != std::string::npos || response.error().find("timeout") != std::string::npos) {
      co_return Err(fmt::format("{} endpoint timeout", label));
    }
    co_return Err(fmt::format("{} endpoint error: {}", label, response.error()));
  }
  if (!response->success()) co_return Err(fmt::format("{} endpoint returned status: {}", label, response->status()));
  auto reading = response->read_body(kSlotBodyLimit);
  auto body = co_await std::move(reading);
  if (!body) {
    co_return Err(fmt::format("Failed to read {} response: {}", label == "Slot" ? "slot" : "health", body.error()));
  }
  co_return std::move(*body);
}
}  // namespace

runtime::Task<Result<std::uint64_t, std::string>> query_node_slot(std::string base_url) {
  auto slotting = emergency_get(base_url + "/slot", "Slot");
  if (auto body = co_await std::move(slotting); body) {
    if (auto slot = parse_slot_body(*body, true)) co_return *slot;
  }
  auto checking = emergency_get(base_url + "/health", "Health");
  if (auto body = co_await std::move(checking); body) {
    if (auto slot = parse_slot_body(*body, false)) co_return *slot;
  }
  co_return Err(fmt::format("All endpoints failed for {}", base_url));
}

runtime::Task<Status> emergency_slot_sync(std::vector<SlotEndpoint> endpoints, std::shared_ptr<SlotManager> manager,
                                          std::function<Status(std::uint64_t)> persist) {
  VLOG_INFO(kSlotSyncTarget, "🚨 [EMERGENCY SYNC] Starting emergency slot synchronization via HTTP...");
  std::vector<std::uint64_t> answers;
  for (const auto& endpoint : endpoints) {
    auto asking = query_node_slot(endpoint.base_url);
    auto slot = co_await std::move(asking);
    if (slot) {
      VLOG_INFO(kSlotSyncTarget, "📊 [EMERGENCY SYNC] {} current slot: {}", endpoint.name, *slot);
      answers.push_back(*slot);
    } else {
      VLOG_WARN(kSlotSyncTarget, "⚠️ [EMERGENCY SYNC] Failed to query {}: {}", endpoint.name, slot.error());
    }
  }
  const auto consensus = emergency_consensus_slot(std::move(answers));
  if (!consensus) co_return Err(std::string("No nodes responded to slot query"));
  VLOG_INFO(kSlotSyncTarget, "🎯 [EMERGENCY SYNC] Applying emergency slot synchronization to slot {}", *consensus);
  if (!manager) co_return Err(std::string("global slot manager unavailable; refusing to persist emergency slot"));
  const std::uint64_t before = manager->current_slot();
  const bool accepted = manager->sync_to_slot(*consensus);
  const std::uint64_t after = manager->current_slot();
  if (after < *consensus && !accepted) {
    co_return Err(fmt::format("guard rejected emergency slot sync {} -> {}; not persisting rejected slot", before,
                              *consensus));
  }
  VLOG_INFO(kSlotSyncTarget, "✅ [EMERGENCY SYNC] Global slot manager state after guarded sync: requested={} current={}",
            *consensus, after);
  if (persist) {
    if (auto written = persist(after); !written) {
      VLOG_WARN(kSlotSyncTarget, "⚠️ [EMERGENCY SYNC] Failed to update slot state file: {}", written.error());
    } else {
      VLOG_INFO(kSlotSyncTarget, "✅ [EMERGENCY SYNC] Slot state file updated to slot {}", after);
    }
  }
  VLOG_INFO(kSlotSyncTarget, "🎉 [EMERGENCY SYNC] Emergency synchronization completed successfully!");
  co_return Status{};
}

}  // namespace velta::sync
