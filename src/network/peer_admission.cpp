#include "network/peer_admission.hpp"

#include <algorithm>
#include <map>
#include <tuple>
#include <vector>

#include "network/bootstrap_discovery.hpp"
#include "network/connection_heartbeat.hpp"
#include "network/connection_tie_breaker.hpp"
#include "network/validator_refresh_tasks.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace velta::network {
namespace {

constexpr const char* kAdmissionLog = kPeerManagerLogTarget;

std::size_t records_with_quic_state(PeerManager& manager) {
  std::size_t n = 0;
  manager.peers().for_each([&](const std::string&, const PeerInfo& p) { n += p.quic_state ? 1 : 0; });
  return n;
}

void grant_validator_privileges(PeerInfo& record, const std::string& peer_id, std::uint64_t stake) {
  record.validator_pubkey = peer_id;
  if (record.score.load() < kValidatorScoreFloor) record.score.store(kValidatorScoreFloor);
  const bool high = stake > kHighStakeThreshold;
  {
    std::lock_guard lock(record.qos_bucket->mutex);
    auto& bucket = record.qos_bucket->bucket;
    bucket.capacity = high ? 20'000'000 : 5'000'000;
    bucket.refill_rate = high ? 5'000'000 : 1'000'000;
    bucket.tokens = std::min(bucket.tokens, bucket.capacity);
  }
  VLOG_DEBUG(kAdmissionLog, "⚖️ [QoS] Upgraded QoS for Validator {} (Stake: {})", peer_id, stake);
}

void adopt_connection(PeerInfo& record, const std::string& peer_id, const SocketAddr& addr,
                      const std::shared_ptr<QuicConnection>& connection, bool is_inbound, PeerClock::time_point now) {
  record.quic_state = QuicPeerState{addr, connection, is_inbound};
  record.touch(now);
  if (!is_bootstrap_alias(peer_id)) {
    record.validator_pubkey = peer_id;
    VLOG_INFO(kAdmissionLog, "🔗 [VALIDATOR BIND] Set validator_pubkey={} for peer with QUIC connection",
              util::char_prefix(peer_id, 8));
  }
  if (record.udp_addr) {
    const SocketAddr udp = *record.udp_addr;
    record.update_gossip_state(udp, now);
    VLOG_INFO(kAdmissionLog, "✅ Updated QUIC state for peer {} on addr {} AND UDP gossip on {}", peer_id,
              addr.to_string(), udp.to_string());
  } else {
    VLOG_INFO(kAdmissionLog, "✅ Updated QUIC state for peer {} on addr {} (no UDP addr available)", peer_id,
              addr.to_string());
  }
  record.dial_suppressed_until = now + kAdoptionDialHoldOff;
}

}  // namespace

std::optional<std::string> eviction_candidate(PeerManager& manager, std::string_view own_id) {
  std::optional<std::string> best;
  std::tuple<bool, std::int32_t, PeerClock::time_point> best_key;
  manager.peers().for_each([&](const std::string& id, const PeerInfo& p) {
    if (id == own_id) return;
    auto key = std::make_tuple(p.quic_state.has_value(), p.score.load(), p.last_seen());
    if (!best || key < best_key) {
      best = id;
      best_key = key;
    }
  });
  return best;
}

runtime::Task<void> start_heartbeat(std::shared_ptr<PeerManager> manager, StorageHandle storage, std::string peer_id,
                                    std::shared_ptr<QuicConnection> connection) {
  {
    auto handles = co_await manager->heartbeat_handles().write();
    auto it = handles->find(peer_id);
    if (it != handles->end()) {
      it->second.abort();
      handles->erase(it);
      VLOG_INFO(kAdmissionLog, "Aborted old heartbeat for {}", peer_id);
    }
  }
  auto job = runtime::make_abortable(heartbeat_task(std::move(connection), manager, std::move(storage), peer_id));
  const auto& spawn = manager->hooks().spawn;
  if (!spawn || !spawn(std::move(job.task))) {
    VLOG_WARN(kAdmissionLog, "Heartbeat for {} could not be started", peer_id);
  }
  auto handles = co_await manager->heartbeat_handles().write();
  (*handles)[peer_id] = std::move(job.handle);  // a handle stored meanwhile is released, not aborted
}

runtime::Task<bool> register_connection(std::shared_ptr<PeerManager> manager, StorageHandle storage, std::string peer_id,
                                        SocketAddr addr, std::shared_ptr<QuicConnection> connection, bool is_inbound) {
  const std::string own_id = manager->own_node_id();
  if (peer_id == own_id) co_return false;

  std::shared_ptr<PeerValidatorDirectory> directory =
      manager->hooks().validator_directory ? manager->hooks().validator_directory() : nullptr;
  std::optional<std::uint64_t> stake;
  if (directory) {
    auto lookup = directory->validator_stake(peer_id);
    stake = co_await std::move(lookup);
  }
  const bool validator = stake.has_value();

  auto& peers = manager->peers();
  if (connection) {
    bool has_state = false;
    const bool known = peers.visit(peer_id, [&](const PeerInfo& p) { has_state = p.quic_state.has_value(); });
    if (!known || !has_state) {
      const std::size_t n = records_with_quic_state(*manager);
      if (n >= kMaxActiveConnections) {
        if (!validator) {
          VLOG_WARN(kAdmissionLog, "⚠️ [CONNECTION LIMIT] Max active connections reached ({}). Rejecting non-validator {}",
                    kMaxActiveConnections, peer_id);
          connection->close(kCloseRefused, kMaxConnectionsReached);
          co_return false;
        }
        if (n >= kMaxValidatorConnections) {
          VLOG_WARN(kAdmissionLog, "⚠️ [CONNECTION LIMIT] Validator connection cap reached ({}). Rejecting validator {}",
                    kMaxValidatorConnections, peer_id);
          connection->close(kCloseRefused, kMaxValidatorConnectionsReached);
          co_return false;
        }
        VLOG_INFO(kAdmissionLog, "🛡️ [CONNECTION LIMIT] Bypassing non-validator limit for Validator {} ({}/{})", peer_id,
                  n, kMaxValidatorConnections);
      }
    }
  }

  if (!peers.contains(peer_id) && peers.size() >= kMaxPeers) {
    auto candidate = eviction_candidate(*manager, own_id);
    if (!candidate) {
      VLOG_WARN(kAdmissionLog, "⚠️ [ADMISSION] Max peers reached ({}) and no suitable eviction candidate. Rejecting {}",
                kMaxPeers, peer_id);
      if (connection) connection->close(kCloseRefused, kMaxPeersReached);
      co_return false;
    }
    VLOG_INFO(kAdmissionLog, "⚡ [ADMISSION] Evicting peer {} to accept new peer {}", *candidate, peer_id);
    manager->remove_peer(*candidate);
  }

  const auto now = manager->now();
  bool adopted = false;
  bool kept_existing = false;
  peers.upsert(
      peer_id, [&] { return PeerInfo::with_addresses(peer_id, addr, std::nullopt, now); },
      [&](PeerInfo& record) {
        if (validator) grant_validator_privileges(record, peer_id, *stake);
        if (!connection) return;
        if (record.quic_state &&
            break_connection_tie(record, own_id, *connection, is_inbound, now) == TieBreak::keep_existing) {
          kept_existing = true;
          return;
        }
        adopt_connection(record, peer_id, addr, connection, is_inbound, now);
        adopted = true;
      });
  if (kept_existing) co_return false;

  std::vector<std::string> linked;
  if (!is_bootstrap_alias(peer_id) && manager->hooks().bind_aliases) {
    auto binding = manager->hooks().bind_aliases(*manager, peer_id, addr);
    linked = co_await std::move(binding);
  }

  if (adopted) {
    if (auto transport = manager->linked_transport()) {
      {
        auto table = co_await transport->active_connections.write();
        (*table)[peer_id] = connection;
      }
      VLOG_INFO(kAdmissionLog, "🔗 Added peer {} to QuicTransport active_connections", peer_id);
    } else {
      VLOG_WARN(kAdmissionLog, "⚠️ QuicTransport not available to update active_connections for peer {}", peer_id);
    }
    if (auto current = manager->hooks().validator_directory ? manager->hooks().validator_directory() : nullptr) {
      const auto& spawn = manager->hooks().spawn;
      if (spawn) spawn(quic_update_refresh_task(std::move(current)));
    } else {
      VLOG_DEBUG(kAdmissionLog, "ValidatorSetManager not initialized yet; skipping refresh");
    }
  }

  if ((adopted || !linked.empty()) && storage) {
    auto saving = storage->save_peers(*manager);
    co_await std::move(saving);
  }

  if (!adopted) co_return false;
  co_await start_heartbeat(manager, std::move(storage), peer_id, std::move(connection));
  co_return true;
}

}  // namespace velta::network
