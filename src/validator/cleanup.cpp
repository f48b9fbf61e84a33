#include "validator/cleanup.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "crypto/ed25519.hpp"
#include "network/gossip_network.hpp"
#include "network/peer_manager.hpp"
#include "runtime/blocking_pool.hpp"
#include "storage/schema.hpp"
#include "storage/store.hpp"
#include "util/base58.hpp"
#include "util/clock.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "validator/log_target.hpp"

namespace velta::validator {

namespace {

constexpr std::string_view kOfflineMark = "offline";

using CleanupStake = unsigned __int128;

bool cleanup_alias_id(std::string_view id) {
  return id.starts_with("bootstrap") || id.find(':') != std::string_view::npos || id.starts_with("192.168.");
}

std::vector<ValidatorInfo> cleanup_dedupe(std::vector<ValidatorInfo> candidates) {
  std::set<ValidatorKey> seen;
  std::vector<ValidatorInfo> out;
  out.reserve(candidates.size());
  for (auto& v : candidates) {
    if (seen.insert(v.public_key).second) out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

CleanupDecision decide_offline_cleanup(std::vector<ValidatorInfo> candidates, std::string_view my_id, bool startup,
                                       const std::optional<std::vector<PeerObservation>>& peers) {
  VLOG_INFO(kLogTarget, "[VALIDATOR CLEANUP] Starting REAL-TIME connectivity-based validator cleanup...");
  std::vector<ValidatorInfo> unique = cleanup_dedupe(std::move(candidates));
  const std::size_t n = unique.size();

  if (!util::flag_not_one("CLEANUP_DISABLE")) {
    VLOG_WARN(kLogTarget, "[VALIDATOR CLEANUP] CLEANUP_DISABLE=1 set; skipping removal pass ({} validators)", n);
    return {std::move(unique), {}};
  }
  if (startup) {
    VLOG_INFO(kLogTarget, "[VALIDATOR CLEANUP] Startup grace active; skipping removal pass ({} validators)", n);
    return {std::move(unique), {}};
  }
  VLOG_INFO(kLogTarget, "[VALIDATOR CLEANUP] My Validator ID: {}", key_prefix(my_id, 8));
  const std::uint64_t threshold =
      util::env_unsigned<std::uint64_t>("CLEANUP_THRESHOLD_NORMAL", kDefaultCleanupThresholdSecs);
  VLOG_INFO(kLogTarget, "[VALIDATOR CLEANUP] Using {}s connection timeout threshold (startup: {})", threshold, startup);

  // The texts of the peers that count as reachable in this pass.
  std::vector<std::string> live;
  if (peers) {
    for (const auto& peer : *peers) {
      const auto id = key_prefix(peer.node_id, 8);
      if (peer.connected) {
        live.push_back(peer.node_id);
        const bool other_key = peer.validator_pubkey && *peer.validator_pubkey != peer.node_id;
        if (peer.idle_secs > threshold) {
          if (other_key) live.push_back(*peer.validator_pubkey);
          VLOG_WARN(kLogTarget,
                    "[STALE-BUT-KEPT] {} has connection but stale activity ({}s ago) - keeping to prevent partition", id,
                    peer.idle_secs);
        } else if (!peer.validator_pubkey) {
          VLOG_INFO(kLogTarget, "[ACTIVE VALIDATOR] {} has live connection ({}s ago)", id, peer.idle_secs);
        } else if (!other_key) {
          VLOG_INFO(kLogTarget, "[ACTIVE VALIDATOR] {} ({}s ago)", id, peer.idle_secs);
        } else {
          live.push_back(*peer.validator_pubkey);
          VLOG_INFO(kLogTarget, "[ACTIVE VALIDATOR] {} \u2192 resolved validator {} ({}s ago)", id,
                    key_prefix(*peer.validator_pubkey, 8), peer.idle_secs);
        }
      } else if (peer.node_id == my_id) {
        VLOG_DEBUG(kLogTarget, "[SELF-PEER] {} skipped in peer connectivity check (self-node)", id);
      } else if (cleanup_alias_id(peer.node_id)) {
        VLOG_DEBUG(kLogTarget, "[NON-VALIDATOR PEER] {} has no active connection (alias/bootstrap entry)", id);
      } else {
        VLOG_WARN(kLogTarget, "[DEAD VALIDATOR] {} has no active connection", id);
      }
    }
  }
  VLOG_INFO(kLogTarget, "[VALIDATOR CLEANUP] Found {} truly active validators with live connections", live.size());

  // Partition guard: too few reachable peers makes every removal suspect.
  const std::size_t peer_count = n == 0 ? 0 : n - 1;
  // Each peer record counts once, whatever number of texts it added to the live list.
  const std::size_t reachable =
      peers ? static_cast<std::size_t>(std::count_if(peers->begin(), peers->end(), [&](const PeerObservation& p) {
        return p.connected && p.node_id != my_id && (!p.validator_pubkey || *p.validator_pubkey != my_id);
      }))
            : 0;
  const std::size_t need = (2 * peer_count + 2) / 3;
  if (n >= 2 && reachable < need) {
    VLOG_WARN(kLogTarget,
              "[VALIDATOR CLEANUP] Partition guard tripped: only {}/{} peer validators reachable (need {} for safe "
              "removal); skipping pass.",
              reachable, peer_count, need);
    return {std::move(unique), {}};
  }

  CleanupStake total = 0;
  for (const auto& v : unique) total += v.stake;
  const CleanupStake quorum = (2 * total + 2) / 3;

  std::set<std::string> live_texts(live.begin(), live.end());
  std::set<ValidatorKey> live_keys;
  for (const auto& text : live_texts) {
    auto decoded = util::base58_decode(text);
    if (!decoded || decoded->size() != 32 || !crypto::ed25519_is_valid_point(*decoded)) continue;
    ValidatorKey key{};
    std::copy(decoded->begin(), decoded->end(), key.begin());
    live_keys.insert(key);
  }

  const auto now = util::monotonic_now();
  CleanupDecision decision;
  for (auto& v : unique) {
    const std::string text = util::base58_encode(v.public_key);
    const auto shown = key_prefix(text, 8);
    if (text == my_id) {
      VLOG_INFO(kLogTarget, "[VALIDATOR CLEANUP] Keeping self: {}", shown);
      v.is_online = true;
      decision.kept.push_back(std::move(v));
      continue;
    }
    const bool quic = live_texts.contains(text) || live_keys.contains(v.public_key);
    if (!quic) {
      if (total - v.stake < quorum) {
        VLOG_WARN(kLogTarget, "QUORUM GUARD: keeping dead validator {} (removing would break 2/3 supermajority)", shown);
      } else {
        VLOG_WARN(kLogTarget, "LIVENESS REMOVAL: validator {} has no QUIC and no recent activity, removing", shown);
        VLOG_WARN(kLogTarget, "[VALIDATOR CLEANUP] Removing INACTIVE validator: {} (QUIC: {}, Recent activity: none)",
                  shown, false);
        continue;
      }
    }
    VLOG_INFO(kLogTarget, "[VALIDATOR CLEANUP] Keeping ACTIVE validator: {} ({} mode - QUIC: {}, Recent: {})", shown,
              "NORMAL_STRICT", quic, "N/A");
    const bool recent = v.last_seen && now - *v.last_seen < kCleanupRecentWindow;
    v.is_online = quic || recent;
    if (recent && !quic) VLOG_INFO(kLogTarget, "[VALIDATOR ONLINE] {} marked online via gossip activity (no QUIC)", shown);
    decision.kept.push_back(std::move(v));
  }

  const std::size_t m = decision.kept.size();
  if (m == n) {
    VLOG_INFO(kLogTarget, "[VALIDATOR CLEANUP] All {} validators are LIVE with active connections", m);
  } else {
    VLOG_WARN(kLogTarget, "[VALIDATOR CLEANUP] Removed {} DEAD validators: {} -> {} live validators remaining", n - m, n, m);
  }
  VLOG_INFO(kLogTarget, "[LIVE VALIDATOR SET] Final {} validators with active connections:", m);
  for (std::size_t i = 0; i < m; ++i) {
    const std::string text = util::base58_encode(decision.kept[i].public_key);
    VLOG_INFO(kLogTarget, "  LIVE_VALIDATOR_{}: {} | Stake: {} | Status: ACTIVE", i, key_prefix(text, 8),
              decision.kept[i].stake);
  }

  std::set<ValidatorKey> removed;
  for (const auto& v : unique) removed.insert(v.public_key);
  for (const auto& v : decision.kept) removed.erase(v.public_key);
  decision.removed.assign(removed.begin(), removed.end());
  return decision;
}

runtime::Task<std::optional<std::vector<PeerObservation>>> observe_peers(const ValidatorSetManager& manager) {
  const std::shared_ptr<network::GossipNetworkGDP> gossip = manager.gossip;
  if (!gossip || !gossip->peer_manager) co_return std::nullopt;
  std::set<std::string> connected_ids;
  if (auto transport = gossip->linked_quic_transport()) {
    auto table = co_await transport->active_connections.read();
    for (const auto& [id, connection] : *table) connected_ids.insert(id);
  }
  network::PeerManager& peers = *gossip->peer_manager;
  const auto now = peers.now();
  std::vector<PeerObservation> out;
  peers.peers().for_each([&](const std::string& id, const network::PeerInfo& p) {
    const auto seen = p.last_seen();
    const auto idle = now > seen ? now - seen : runtime::Duration::zero();
    out.push_back(PeerObservation{id, p.validator_pubkey, p.is_connected(now) || connected_ids.contains(id),
                                  static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(idle).count())});
  });
  co_return out;
}

Status put_cf_by_name(storage::Store& db, std::string_view cf_name, ByteView key, ByteView value) {
  auto cf = db.cf(cf_name);
  if (cf == nullptr) return Err(fmt::format("Column family '{}' not found", cf_name));
  auto written = db.put(cf, key, value);
  if (!written) return Err(fmt::format("Failed to put key-value pair in column family '{}': {}", cf_name, written.error()));
  return {};
}

runtime::Task<std::vector<ValidatorInfo>> cleanup_offline_validators(std::vector<ValidatorInfo> candidates,
                                                                     const ValidatorSetManager& manager, bool startup,
                                                                     std::string my_id) {
  auto observe = observe_peers(manager);
  const auto peers = co_await std::move(observe);
  CleanupDecision decision = decide_offline_cleanup(std::move(candidates), my_id, startup, peers);
  if (!decision.removed.empty()) {
    auto persist = [db = manager.db, removed = decision.removed] {
      for (const auto& key : removed) {
        const std::string text = util::base58_encode(key);
        const ByteView mark(reinterpret_cast<const std::uint8_t*>(kOfflineMark.data()), kOfflineMark.size());
        const ByteView key_text(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        Status written = db ? put_cf_by_name(*db, storage::VALIDATOR_STATUS_CF, key_text, mark)
                            : Status(Err(fmt::format("Column family '{}' not found", storage::VALIDATOR_STATUS_CF)));
        if (!written) {
          VLOG_WARN(kLogTarget, "[VALIDATOR CLEANUP] Failed to persist OFFLINE for {}: {}", key_prefix(text, 8),
                    written.error());
        } else {
          VLOG_INFO(kLogTarget, "[VALIDATOR CLEANUP] Marked {} as OFFLINE in DB", key_prefix(text, 8));
        }
      }
    };
    co_await runtime::run_blocking(std::move(persist));
  }
  co_return std::move(decision.kept);
}

runtime::Task<std::vector<ValidatorInfo>> cleanup_offline_validators(std::vector<ValidatorInfo> candidates,
                                                                     const ValidatorSetManager& manager, bool startup) {
  auto pass = cleanup_offline_validators(std::move(candidates), manager, startup, node_key_text());
  auto kept = co_await std::move(pass);
  co_return kept;
}

}  // namespace velta::validator
