#include "sync/sync_peers.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "consensus/vote_gate.hpp"
#include "network/address_helpers.hpp"
#include "network/peer_http_port.hpp"
#include "network/peer_manager.hpp"
#include "network/peer_snapshot.hpp"
#include "network/socket_addr.hpp"
#include "node/config.hpp"
#include "node/node_id.hpp"
#include "sync/peer_probes.hpp"
#include "util/clock.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "validator/endpoints.hpp"

namespace velta::sync {
namespace {

struct ProbeFailures {
  std::mutex mutex;
  std::map<std::string, runtime::Clock::time_point> at;
};

ProbeFailures& probe_failures() {
  static auto* failures = new ProbeFailures();
  return *failures;
}

std::string peers_short_id(std::string_view id) { return std::string(id.substr(0, 8)); }

// Candidates in insertion order, each (address, id) pair once.
class CandidateSet {
 public:
  bool insert(SyncPeerCandidate candidate) {
    if (std::find(items_.begin(), items_.end(), candidate) != items_.end()) return false;
    items_.push_back(std::move(candidate));
    return true;
  }
  bool empty() const { return items_.empty(); }
  const std::vector<SyncPeerCandidate>& items() const { return items_; }

 private:
  std::vector<SyncPeerCandidate> items_;
};

std::set<std::string> peers_self_addresses(const node::NodeConfig& config) {
  std::set<std::string> self;
  const std::string host = config.node_ip.value_or("127.0.0.1");
  self.insert(fmt::format("{}:{}", host, config.http_port));
  self.insert(fmt::format("127.0.0.1:{}", config.http_port));
  self.insert(fmt::format("localhost:{}", config.http_port));
  if (config.public_endpoint) {
    std::string_view text = *config.public_endpoint;
    while (text.starts_with("http://")) text.remove_prefix(7);
    while (text.starts_with("https://")) text.remove_prefix(8);
    const auto piece = text.substr(0, text.find(':'));
    if (!piece.empty()) self.insert(fmt::format("{}:{}", piece, config.http_port));
  }
  return self;
}

// An address found for a peer goes live, or into cooldown when it failed recently.
void peers_place(CandidateSet& live, CandidateSet& cooling, SyncPeerCandidate candidate, bool in_cooldown) {
  (in_cooldown ? cooling : live).insert(std::move(candidate));
}

}  // namespace

void record_probe_failure(const std::string& address, runtime::Clock::time_point now) {
  auto& failures = probe_failures();
  std::lock_guard lock(failures.mutex);
  failures.at.insert_or_assign(address, now);
}

void clear_probe_failure(const std::string& address) {
  auto& failures = probe_failures();
  std::lock_guard lock(failures.mutex);
  failures.at.erase(address);
}

bool peer_in_failure_cooldown(const std::string& address, runtime::Clock::time_point now) {
  auto& failures = probe_failures();
  std::lock_guard lock(failures.mutex);
  auto it = failures.at.find(address);
  if (it == failures.at.end()) return false;
  if (now <= it->second) return true;
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - it->second).count();
  return static_cast<std::uint64_t>(elapsed) < kProbeFailureCooldownSecs;
}

bool has_probe_failure(const std::string& address) {
  auto& failures = probe_failures();
  std::lock_guard lock(failures.mutex);
  return failures.at.contains(address);
}

std::uint64_t validator_stake(std::string_view pubkey) { return consensus::stored_validator_total_stake(pubkey); }

bool is_consensus_peer(const node::NodeConfig& config, std::string_view http_addr,
                       const std::optional<std::string>& node_id) {
  if (node_id && validator_stake(*node_id) != 0) return true;
  if (http_addr.empty()) return false;
  return validator::staked_config_validator_endpoints(config).contains(std::string(http_addr));
}

bool is_configured_sync_peer(const std::string& node_id, const std::set<std::string>& configured, bool allow_dynamic) {
  return allow_dynamic || configured.empty() || configured.contains(node_id);
}

ConsensusPeerFilter filter_consensus_peers(const node::NodeConfig& config, std::vector<SyncPeerCandidate> candidates) {
  ConsensusPeerFilter out;
  std::uint64_t failing = 0;
  for (const auto& c : candidates) {
    if (is_consensus_peer(config, c.http_addr, c.node_id)) {
      out.kept.push_back(c);
    } else {
      ++failing;
    }
  }
  if (out.kept.empty()) {
    out.kept = std::move(candidates);
    return out;
  }
  out.filter_applied = true;
  out.skipped = failing;
  return out;
}

std::optional<std::uint16_t> http_port_from_udp_port(std::uint16_t udp_port) {
  const auto port = static_cast<std::uint16_t>(udp_port + 900);
  if (port < 1024) return std::nullopt;
  return port;
}

std::vector<SyncPeerCandidate> sync_peer_list(network::PeerManager& manager, runtime::Clock::time_point now) {
  const auto& config = manager.config();
  if (!config) return {};
  return sync_peer_list_from(*config, node::get_node_id(), manager.snapshot_cache().get(), now);
}

std::vector<SyncPeerCandidate> sync_peer_list_from(const node::NodeConfig& config, const std::string& own_id,
                                                   network::PeerSnapshotCache* snapshot, runtime::Clock::time_point now) {
  const std::set<std::string> self = peers_self_addresses(config);
  CandidateSet live;
  CandidateSet cooling;
  const bool allow_zero_stake = util::env_flag_enabled("VELTA_SYNC_ALLOW_ZERO_STAKE_PEERS");

  // 1. Operator extra peers.
  if (const auto extra = util::env_text("VELTA_SYNC_HTTP_EXTRA_PEERS")) {
    std::size_t added = 0;
    std::string_view rest = *extra;
    for (;;) {
      const auto comma = rest.find(',');
      if (auto entry = normalize_sync_peer_entry(rest.substr(0, comma)); entry && !self.contains(entry->address)) {
        if (live.insert(SyncPeerCandidate{entry->address, entry->node_id})) ++added;
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (added > 0) {
      VLOG_WARN(kSyncLogTarget,
                "🔧 [AUTO-SYNC] Added {} operator-provided HTTP sync peer(s) from VELTA_SYNC_HTTP_EXTRA_PEERS", added);
    }
  }

  // 2. The peer snapshot, without waiting for its lock.
  if (snapshot != nullptr) {
    if (auto guard = snapshot->snapshot.try_read()) {
      const network::PeerSnapshot& snap = **guard;
      const auto wall = static_cast<std::int64_t>(util::unix_seconds());
      VLOG_INFO(kSyncLogTarget, "🔍 [AUTO-SYNC] Reading {} peers from snapshot cache (age={}s)", snap.entries.size(),
                wall - snap.updated_at_secs);
      const bool allow_dynamic = !config.validator_discovery || config.validator_discovery->allow_dynamic_validators;
      const std::set<std::string> configured = validator::staked_config_validator_ids(config);
      for (const auto& entry : snap.entries) {
        const std::string sid = peers_short_id(entry.node_id);
        if (entry.node_id == own_id) {
          VLOG_DEBUG(kSyncLogTarget, "🛡️ [AUTO-SYNC] Skipping self peer entry {} from snapshot", sid);
          continue;
        }
        if (!is_configured_sync_peer(entry.node_id, configured, allow_dynamic)) {
          VLOG_DEBUG(kSyncLogTarget, "🛡️ [AUTO-SYNC] Skipping unconfigured sync peer {} (allow_dynamic_validators=false)",
                     sid);
          continue;
        }
        if (!allow_zero_stake && !is_consensus_peer(config, "", entry.node_id)) {
          VLOG_DEBUG(kSyncLogTarget, "🛡️ [AUTO-SYNC] Skipping zero-stake/RPC peer {} as history source", sid);
          continue;
        }
        if (!entry.connected && entry.last_seen_secs > kSnapshotPeerMaxSilenceSecs) continue;
        const auto quic = entry.quic_addr ? network::SocketAddr::parse(*entry.quic_addr) : std::nullopt;
        const auto udp = entry.udp_addr ? network::SocketAddr::parse(*entry.udp_addr) : std::nullopt;
        if (entry.advertised_http_port && *entry.advertised_http_port > 1023 && (quic || udp)) {
          const network::SocketAddr at{quic ? quic->ip : udp->ip, *entry.advertised_http_port};
          const std::string addr = at.to_string();
          const bool cool = peer_in_failure_cooldown(addr, now);
          if (cool) {
            VLOG_DEBUG(kSyncLogTarget, "⏳ [AUTO-SYNC] Snapshot peer {} -> {} in cooldown, skipping", sid, addr);
          } else {
            VLOG_INFO(kSyncLogTarget, "✅ [AUTO-SYNC] Snapshot: peer {} -> {}", sid, addr);
          }
          peers_place(live, cooling, SyncPeerCandidate{addr, entry.node_id}, cool);
          continue;
        }
        if (quic) {
          if (const auto port = network::http_port_for_peer_port(quic->port)) {
            const std::string addr = network::SocketAddr{quic->ip, *port}.to_string();
            const bool cool = peer_in_failure_cooldown(addr, now);
            if (cool) {
              VLOG_DEBUG(kSyncLogTarget, "⏳ [AUTO-SYNC] Snapshot peer {} -> {} (guessed) in cooldown, skipping", sid,
                         addr);
            } else {
              VLOG_INFO(kSyncLogTarget, "🔧 [AUTO-SYNC] Snapshot: guessed HTTP for peer {} QUIC {} -> {}", sid,
                        quic->port, addr);
            }
            peers_place(live, cooling, SyncPeerCandidate{addr, entry.node_id}, cool);
            continue;
          }
        }
        if (udp) {
          if (const auto port = http_port_from_udp_port(udp->port)) {
            const std::string addr = network::SocketAddr{udp->ip, *port}.to_string();
            peers_place(live, cooling, SyncPeerCandidate{addr, entry.node_id}, peer_in_failure_cooldown(addr, now));
          }
        }
      }
    } else {
      VLOG_WARN(kSyncLogTarget, "⚠️ [AUTO-SYNC] Snapshot try_read failed (rare contention)");
    }
  }

  // 3. Bootstrap nodes.
  {
    const std::set<std::string> staked = validator::staked_config_validator_http_addrs(config);
    std::size_t added = 0;
    std::size_t cooled = 0;
    for (const auto& node : config.bootstrap_nodes) {
      std::optional<std::uint16_t> port;
      if (node.http && *node.http > 1023) {
        port = node.http;
      } else {
        port = network::http_port_for_peer_port(node.quic);
      }
      if (!port) continue;
      const std::string addr = fmt::format("{}:{}", node.ip, *port);
      if (self.contains(addr)) continue;
      if (!allow_zero_stake && !staked.empty() && !staked.contains(addr)) {
        VLOG_DEBUG(kSyncLogTarget, "🛡️ [AUTO-SYNC] Skipping zero-stake/bootstrap observer {} as history source", addr);
        continue;
      }
      if (peer_in_failure_cooldown(addr, now)) {
        ++cooled;
        VLOG_DEBUG(kSyncLogTarget, "⏳ [AUTO-SYNC] Skipping bootstrap {} (in cooldown)", addr);
        cooling.insert(SyncPeerCandidate{addr, std::nullopt});
        continue;
      }
      if (live.insert(SyncPeerCandidate{addr, std::nullopt})) {
        ++added;
        VLOG_DEBUG(kSyncLogTarget, "🔧 [AUTO-SYNC] Added bootstrap: {}", addr);
      }
    }
    if (added > 0) VLOG_INFO(kSyncLogTarget, "🔧 [AUTO-SYNC] Added {} bootstrap nodes as sync candidates", added);
    if (cooled > 0) VLOG_INFO(kSyncLogTarget, "⏳ [AUTO-SYNC] Skipped {} bootstrap nodes in cooldown", cooled);
  }

  // 4. With nothing live, the cooled-down peers come back, local and private ones first.
  if (live.empty() && !cooling.empty()) {
    std::vector<SyncPeerCandidate> ordered = cooling.items();
    std::stable_partition(ordered.begin(), ordered.end(), [](const SyncPeerCandidate& c) {
      return network::is_local_or_private_host(c.http_addr);
    });
    std::size_t restored = 0;
    for (std::size_t i = 0; i < ordered.size() && i < kCooldownRestoreCount; ++i) restored += live.insert(ordered[i]);
    if (restored > 0) {
      VLOG_WARN(kSyncLogTarget, "⏳ [AUTO-SYNC] Restored {} cooldown peer(s) because no live HTTP candidates remained",
                restored);
    }
  }

  // 5. Local fallbacks.
  if (live.empty()) {
    VLOG_WARN(kSyncLogTarget, "⚠️  [AUTO-SYNC] No peers at all, using localhost fallback");
    for (const std::uint16_t port : kLocalFallbackPorts) {
      const std::string addr = fmt::format("127.0.0.1:{}", port);
      if (!self.contains(addr)) live.insert(SyncPeerCandidate{addr, std::nullopt});
    }
  }

  // 6. One candidate per address, never a self address; a later id fills a kept blank one.
  std::vector<SyncPeerCandidate> out;
  for (const auto& candidate : live.items()) {
    if (self.contains(candidate.http_addr)) continue;
    auto kept = std::find_if(out.begin(), out.end(),
                             [&](const SyncPeerCandidate& c) { return c.http_addr == candidate.http_addr; });
    if (kept == out.end()) {
      out.push_back(candidate);
    } else if (!kept->node_id && candidate.node_id) {
      kept->node_id = candidate.node_id;
    }
  }
  VLOG_INFO(kSyncLogTarget, "📋 [AUTO-SYNC] Collected {} candidate HTTP endpoints (excluding self)", out.size());
  return out;
}

}  // namespace velta::sync
