#include "startup/startup_chain_sync.hpp"

#include <algorithm>
#include <set>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "metrics/metrics.hpp"
#include "network/peer_http_port.hpp"
#include "network/peer_manager.hpp"
#include "runtime/sync.hpp"
#include "runtime/task_group.hpp"
#include "runtime/timer.hpp"
#include "startup/tasks/rejoin_guard.hpp"
#include "sync/peer_status.hpp"
#include "sync/slot_manager.hpp"
#include "sync/slot_state_file.hpp"
#include "sync/slot_sync.hpp"
#include "sync/sync_http_client.hpp"
#include "util/env.hpp"
#include "util/log.hpp"

namespace velta::startup {
namespace {

constexpr std::string_view kChainSyncTarget = "velta_blockchain::startup";
constexpr std::size_t kNetworkSlotBodyLimit = 64 * 1024;

// The chain-state tip: (slot, height) of the last block, zeros for an empty chain.
runtime::Task<std::optional<std::pair<std::uint64_t, std::uint64_t>>> chain_sync_tip(
    std::shared_ptr<blockchain::ChainLock> chain, runtime::Duration wait) {
  using Tip = std::pair<std::uint64_t, std::uint64_t>;
  if (!chain) co_return Tip{0, 0};
  auto guard = co_await runtime::read_lock_with_timeout(*chain, wait);
  if (!guard) co_return std::nullopt;
  if ((*guard)->chain.empty()) co_return Tip{0, 0};
  co_return Tip{(*guard)->chain.back().slot, (*guard)->chain.back().index};
}

}  // namespace

runtime::Task<void> run_startup_slot_sync(const node::NodeConfig& config, std::shared_ptr<sync::SlotManager> manager,
                                          std::shared_ptr<blockchain::ChainLock> chain, vornic::EngineHandle engine,
                                          runtime::TaskGroup& tasks) {
  if (util::env_truthy_exact("VELTA_SKIP_EMERGENCY_SYNC")) {
    VLOG_WARN(kChainSyncTarget, "[EMERGENCY SYNC] Skipping emergency slot synchronization by operator request");
  } else {
    VLOG_INFO(kChainSyncTarget, "[EMERGENCY SYNC] Attempting emergency slot synchronization via HTTP...");
    auto emergency = sync::emergency_slot_sync(sync::emergency_slot_endpoints(config), sync::global_slot_manager(),
                                               [](std::uint64_t slot) { return sync::persist_slot_now(slot); });
    if (const Status done = co_await std::move(emergency); done) {
      VLOG_INFO(kChainSyncTarget, "[EMERGENCY SYNC] Emergency synchronization completed successfully");
    } else {
      VLOG_WARN(kChainSyncTarget, "[EMERGENCY SYNC] Emergency sync failed (will try normal sync): {}", done.error());
    }
  }
  VLOG_INFO(kChainSyncTarget, "[STARTUP SYNC] Performing network slot synchronization...");
  const std::uint64_t before = manager ? manager->current_slot() : 0;
  if (util::env_truthy_exact("VELTA_SKIP_STARTUP_SLOT_SYNC")) {
    sync::set_startup_sync_mode(std::nullopt);
    VLOG_WARN(kChainSyncTarget, "[STARTUP SYNC] Skipping network slot synchronization by operator request");
    co_return;
  }
  VLOG_INFO(kChainSyncTarget, "[STARTUP SYNC] Calling initialize_startup_slot_sync to sync with network...");
  auto running = sync::initialize_startup_slot_sync(sync::SlotSync::process(std::move(chain), std::move(engine)), tasks);
  auto ran = co_await runtime::with_timeout(std::move(running), sync::kStartupSyncOuterBound);
  if (!ran) {
    sync::set_startup_sync_mode(std::nullopt);
    VLOG_WARN(kChainSyncTarget, "[STARTUP SYNC] Timed out after 20s; continuing startup with local slot {}", before);
    co_return;
  }
  const std::uint64_t after = manager ? manager->current_slot() : 0;
  if (after != before) {
    VLOG_INFO(kChainSyncTarget, "[STARTUP SYNC] Successfully synchronized slot from {} to {} via network", before, after);
  } else {
    VLOG_INFO(kChainSyncTarget, "[STARTUP SYNC] Slot {} confirmed up-to-date with network", before);
  }
}

runtime::Task<bool> startup_chain_sync(const StartupChainSyncDeps& deps) {
  const auto ex = co_await boost::asio::this_coro::executor;
  const auto started = runtime::now(ex);
  for (;;) {
    const auto waited = runtime::now(ex) - started;
    if (waited > kStartupPeerWait) {
      VLOG_WARN(kChainSyncTarget, "[STARTUP SYNC] No peers found after 15s - proceeding as first node");
      break;
    }
    const std::size_t count = deps.connected_peers ? deps.connected_peers() : 0;
    if (count == 0) {
      VLOG_DEBUG(kChainSyncTarget, "[STARTUP SYNC] Waiting for peers... ({:.1f}s)",
                 std::chrono::duration<double>(waited).count());
      co_await runtime::sleep(kStartupPeerPoll);
      continue;
    }
    VLOG_INFO(kChainSyncTarget, "[STARTUP SYNC] Found {} connected peer(s) - beginning chain sync", count);
    break;
  }
  bool synced = false;
  for (int attempt = 1; attempt <= kStartupChainSyncAttempts && !synced; ++attempt) {
    const auto bound = std::chrono::seconds(5 * attempt + 10);
    VLOG_INFO(kChainSyncTarget, "🔄 [STARTUP SYNC] Attempt {}/{} (timeout={}s)...", attempt, kStartupChainSyncAttempts,
              bound.count());
    auto reading = deps.local_tip();
    const auto tip = co_await std::move(reading);
    if (!tip) {
      VLOG_WARN(kChainSyncTarget,
                "⏰ [STARTUP SYNC] Blockchain read lock timeout (attempt {}) — skipping to next attempt", attempt);
      continue;
    }
    const auto [our_slot, our_height] = *tip;
    std::optional<std::uint64_t> target;
    auto asking = deps.peer_tip_slot();
    auto asked = co_await runtime::with_timeout(std::move(asking), bound);
    if (!asked) {
      VLOG_WARN(kChainSyncTarget, "[STARTUP SYNC] Peer tip-slot query timed out");
    } else if (!*asked) {
      VLOG_WARN(kChainSyncTarget, "[STARTUP SYNC] Peer tip-slot query failed: {} - trying direct bootstrap",
                asked->error());
      auto probing = deps.bootstrap_tip_slot();
      target = co_await std::move(probing);
    } else {
      target = **asked;
    }
    if (!target) {
      if (attempt < kStartupChainSyncAttempts) {
        const auto wait = std::chrono::seconds(3 * attempt);
        VLOG_WARN(kChainSyncTarget, "[STARTUP SYNC] No peer tip slots found (attempt {}). Waiting {}s before retry...",
                  attempt, wait.count());
        co_await runtime::sleep(wait);
      } else {
        VLOG_WARN(kChainSyncTarget, "[STARTUP SYNC] No peer tip slots after {} attempts - may be first node",
                  kStartupChainSyncAttempts);
      }
      continue;
    }
    if (*target > our_slot) {
      VLOG_WARN(kChainSyncTarget, "[STARTUP SYNC] We are {} slots behind (ours={}, target={}). Syncing...",
                *target - our_slot, our_slot, *target);
      auto driving = deps.block_sync_driver(our_slot, *target);
      auto driven = co_await runtime::with_timeout(std::move(driving), kStartupChainSyncBound);
      if (!driven) {
        VLOG_WARN(kChainSyncTarget, "⏰ [STARTUP SYNC] Chain sync timed out (attempt {})", attempt);
      } else if (!*driven) {
        VLOG_WARN(kChainSyncTarget, "❌ [STARTUP SYNC] Chain sync failed (attempt {}): {}", attempt, driven->error());
      } else if (**driven == 0) {
        VLOG_WARN(kChainSyncTarget, "⚠️ [STARTUP SYNC] Sync returned 0 blocks (attempt {})", attempt);
      } else {
        VLOG_INFO(kChainSyncTarget, "✅ [STARTUP SYNC] Synced {} blocks from peers (attempt {})", **driven, attempt);
        synced = true;
      }
      continue;
    }
    if (our_height != 0) {
      VLOG_INFO(kChainSyncTarget, "✅ [STARTUP SYNC] Chain already synchronized (slot={}, height={})", our_slot,
                our_height);
    } else {
      VLOG_INFO(kChainSyncTarget, "✅ [STARTUP SYNC] We have the longest chain (slot={}, height={})", our_slot,
                our_height);
    }
    synced = true;
  }
  if (!synced) {
    VLOG_ERROR(kChainSyncTarget,
               "🚨 [STARTUP SYNC] WARNING: Chain sync did NOT succeed after {} attempts! Block production will use "
               "chain-height gate to prevent forking.",
               kStartupChainSyncAttempts);
  }
  co_return synced;
}

std::vector<std::string> bootstrap_http_addresses(const node::NodeConfig& config) {
  const std::string own_ip = config.node_ip.value_or("127.0.0.1");
  const std::set<std::string> own{fmt::format("{}:{}", own_ip, config.http_port),
                                  fmt::format("127.0.0.1:{}", config.http_port),
                                  fmt::format("localhost:{}", config.http_port)};
  std::vector<std::string> out;
  for (const auto& node : config.bootstrap_nodes) {
    std::optional<std::uint16_t> port;
    if (node.http && *node.http >= 1024) {
      port = *node.http;
    } else {
      port = network::http_port_for_peer_port(node.quic);
    }
    if (!port) continue;
    std::string address = fmt::format("{}:{}", node.ip, *port);
    if (own.contains(address)) continue;
    out.push_back(std::move(address));
  }
  return out;
}

std::string network_slot_url(std::string_view address) {
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  if (address.starts_with("http://") || address.starts_with("https://")) return fmt::format("{}/slot", address);
  return fmt::format("http://{}/slot", address);
}

std::optional<std::uint64_t> network_slot_median(std::vector<std::uint64_t> answers) {
  if (answers.empty()) return std::nullopt;
  std::sort(answers.begin(), answers.end());
  return answers[answers.size() / 2];
}

namespace {

runtime::Task<std::optional<std::uint64_t>> network_slot_probe(std::string id, std::string url) {
  auto client = sync::http_sync_client(kNetworkSlotQueryBound);
  if (!client) co_return std::nullopt;
  auto getting = sync::sync_http_get(*client, url);
  auto response = co_await std::move(getting);
  if (!response) {
    VLOG_WARN(kChainSyncTarget, "Peer {} did not respond on {}", id, url);
    co_return std::nullopt;
  }
  auto reading = response->read_body(kNetworkSlotBodyLimit);
  auto body = co_await std::move(reading);
  if (!body) co_return std::nullopt;
  const auto doc = nlohmann::json::parse(*body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) co_return std::nullopt;
  auto it = doc.find("slot");
  if (it == doc.end() || !it->is_number_unsigned()) co_return std::nullopt;
  const auto slot = it->get<std::uint64_t>();
  VLOG_INFO(kChainSyncTarget, "Peer {} reported slot: {}", id, slot);
  co_return slot;
}

runtime::Task<void> sync_slot_with_network(std::shared_ptr<network::PeerManager> peers,
                                           std::shared_ptr<sync::SlotManager> manager) {
  VLOG_INFO(kChainSyncTarget, "Querying network peers for current slot...");
  std::vector<std::pair<std::string, std::string>> list;
  if (peers) {
    peers->peers().for_each([&](const std::string& id, const network::PeerInfo& info) {
      if (auto base = peer_http_base_url(info)) list.emplace_back(id, *base);
    });
  }
  if (list.empty()) {
    VLOG_INFO(kChainSyncTarget, "No peers available yet for slot synchronization - skipping (normal for first node)");
    co_return;
  }
  VLOG_INFO(kChainSyncTarget, "Found {} peers to query for slot", list.size());
  std::vector<std::uint64_t> answers;
  for (std::size_t i = 0; i < list.size() && i < kNetworkSlotPeers; ++i) {
    auto probing = network_slot_probe(list[i].first, network_slot_url(list[i].second));
    if (auto slot = co_await std::move(probing)) answers.push_back(*slot);
  }
  const auto median = network_slot_median(answers);
  if (!median) {
    VLOG_INFO(kChainSyncTarget, "No peers responded with slot information - continuing with local slot");
    co_return;
  }
  const std::uint64_t local = manager ? manager->current_slot() : 0;
  VLOG_INFO(kChainSyncTarget, "Slot sync: local={}, network_median={}, responses={}", local, *median, answers.size());
  if (local < *median) {
    VLOG_INFO(kChainSyncTarget, "Fast-forwarding from slot {} to network slot {}", local, *median);
    if (manager) manager->sync_to_slot(*median);
    if (auto global = sync::global_slot_manager(); global && global != manager) global->sync_to_slot(*median);
    VLOG_INFO(kChainSyncTarget, "Slot synchronized to {}", *median);
  } else if (local > *median) {
    VLOG_WARN(kChainSyncTarget, "Local slot {} ahead of network slot {} - keeping local", local, *median);
  } else {
    VLOG_INFO(kChainSyncTarget, "Slot already synchronized at {}", local);
  }
}

}  // namespace

runtime::Task<std::uint64_t> run_startup_chain_sync(const node::NodeConfig& config,
                                                    std::shared_ptr<network::PeerManager> peers,
                                                    std::shared_ptr<sync::SlotManager> manager,
                                                    std::shared_ptr<blockchain::ChainLock> chain) {
  StartupChainSyncDeps deps;
  deps.connected_peers = [peers] {
    std::size_t count = 0;
    if (!peers) return count;
    const auto now = peers->now();
    peers->peers().for_each([&](const std::string&, const network::PeerInfo& info) {
      if (info.is_connected(now)) ++count;
    });
    return count;
  };
  deps.local_tip = [chain] { return chain_sync_tip(chain, kStartupTipLockWait); };
  deps.peer_tip_slot = [peers] { return sync::peer_tip_slot(peers); };
  deps.bootstrap_tip_slot = [addresses = bootstrap_http_addresses(config)]() -> runtime::Task<std::optional<std::uint64_t>> {
    VLOG_INFO(kChainSyncTarget, "🔧 [BOOTSTRAP DIRECT] Found {} bootstrap HTTP addresses", addresses.size());
    std::uint64_t best = 0;
    for (const auto& address : addresses) {
      auto probing = sync::probe_ledger_slots(address);
      auto slot = co_await std::move(probing);
      if (!slot) {
        VLOG_DEBUG(kChainSyncTarget, "[STARTUP SYNC] Bootstrap {} unreachable: {}", address, slot.error());
      } else if (*slot > best) {
        best = *slot;
        VLOG_INFO(kChainSyncTarget, "[STARTUP SYNC] Direct bootstrap {} reports tip_slot={}", address, *slot);
      } else {
        VLOG_DEBUG(kChainSyncTarget, "[STARTUP SYNC] Bootstrap {} tip_slot={}", address, *slot);
      }
    }
    co_return best > 0 ? std::optional<std::uint64_t>(best) : std::nullopt;
  };
  // The block sync driver is not built: a node behind its peers does not fetch blocks here.
  deps.block_sync_driver = [](std::uint64_t, std::uint64_t) -> runtime::Task<Result<std::uint64_t>> {
    co_return Err(std::string("block sync driver not available"));
  };
  // A node that names no other node (a lone devnet validator) has nobody to sync with.
  if (config.bootstrap_nodes.empty() && config.local_peers.empty()) {
    VLOG_INFO(kChainSyncTarget, "[STARTUP SYNC] No bootstrap or local peers configured - proceeding as first node");
  } else {
    auto syncing = startup_chain_sync(deps);
    co_await std::move(syncing);
  }

  auto aligning = sync_slot_with_network(peers, manager);
  if (auto aligned = co_await runtime::with_timeout(std::move(aligning), kNetworkSlotSyncBound); !aligned) {
    VLOG_WARN(kChainSyncTarget, "Slot synchronization timed out after 5s - continuing with local slot");
  } else {
    VLOG_INFO(kChainSyncTarget, "Slot synchronized with network");
  }

  std::uint64_t height = 0;
  auto reading = chain_sync_tip(chain, std::chrono::seconds(2));
  if (auto tip = co_await std::move(reading)) {
    height = tip->second;
  } else {
    height = metrics::metric_cells().cached_block_height.load();
    VLOG_WARN(kChainSyncTarget,
              "⚠️ [STARTUP SYNC] Final chain-height read timed out; using cached height {} and continuing startup",
              height);
  }
  VLOG_INFO(kChainSyncTarget, "[STARTUP SYNC] Chain sync complete! Starting block production at height {}", height);
  co_return height;
}

}  // namespace velta::startup
