#include "network/peer_reconnection.hpp"

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "network/configured_validators.hpp"
#include "network/connection_tie_breaker.hpp"
#include "network/peer_admission.hpp"
#include "network/peer_manager.hpp"
#include "runtime/timer.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace velta::network {
namespace {

constexpr const char* kReconnectLog = kPeerManagerLogTarget;

bool live(const std::optional<QuicPeerState>& state) {
  return state && state->connection && !state->connection->close_reason();
}

std::uint32_t reconnect_jitter_ms() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_int_distribution<std::uint32_t>(0, 599)(generator);
}

// Removes the id from the in-flight set when the task ends, cancellation included.
class InFlightMark {
 public:
  InFlightMark(std::shared_ptr<PeerManager> manager, std::string peer_id)
      : manager_(std::move(manager)), peer_id_(std::move(peer_id)) {}
  InFlightMark(const InFlightMark&) = delete;
  InFlightMark& operator=(const InFlightMark&) = delete;
  ~InFlightMark() { manager_->reconnects().in_flight.erase(peer_id_); }

 private:
  std::shared_ptr<PeerManager> manager_;
  std::string peer_id_;
};

}  // namespace

bool is_bootstrap_prefixed(std::string_view peer_id) { return peer_id.starts_with("bootstrap_"); }

std::chrono::seconds reconnect_backoff(std::uint32_t attempts) {
  return std::chrono::seconds(attempts >= 5 ? 30 : std::min<std::int64_t>(std::int64_t{1} << attempts, 30));
}

runtime::Task<Result<std::shared_ptr<QuicConnection>, std::string>> reconnect_peer(std::string peer_id,
                                                                                   std::shared_ptr<PeerManager> manager,
                                                                                   StorageHandle storage) {
  const std::string own = manager->own_node_id();
  const bool alias = is_bootstrap_prefixed(peer_id);
  const auto short_id = util::char_prefix(peer_id, 8);
  if (peer_id == own) {
    VLOG_INFO(kReconnectLog, "🛡️ [SELF-GUARD] Blocking self-connection attempt to {}", short_id);
    co_return Err(std::string("Cannot reconnect to self"));
  }
  auto& peers = manager->peers();
  if (!alias && id_sorts_before(peer_id, own)) {
    bool live_inbound = false;
    peers.visit(peer_id, [&](const PeerInfo& p) { live_inbound = live(p.quic_state) && p.quic_state->is_inbound; });
    if (live_inbound) {
      VLOG_INFO(kReconnectLog, "🛡️ [TIE-BREAKER] Skipping reconnect to {} - I'm higher node and have active inbound",
                short_id);
      co_return Err(std::string("Tie-breaker: higher node should not initiate outbound"));
    }
    VLOG_INFO(kReconnectLog, "⏳ [TIE-BREAKER] I'm higher node than {} - waiting extra 500ms for them to reconnect first",
              short_id);
    co_await runtime::sleep(kHigherNodeReconnectWait);
    bool connected = false;
    peers.visit(peer_id, [&](const PeerInfo& p) { connected = live(p.quic_state); });
    if (connected) {
      VLOG_INFO(kReconnectLog, "✅ [TIE-BREAKER] {} connected to us while waiting - no need to reconnect", short_id);
      auto current = manager->peer_connection(peer_id);
      if (!current) co_return Err(std::string("Connection disappeared"));
      co_return current;
    }
  }

  std::optional<SocketAddr> addr;
  if (!peers.visit(peer_id, [&](const PeerInfo& p) { addr = p.quic_addr; })) {
    co_return Err("No peer found for " + peer_id);
  }
  if (!addr) co_return Err("No QUIC address known for peer " + peer_id);
  VLOG_INFO(kReconnectLog, "🔄 Attempting to reconnect to peer {} at {}", peer_id, addr->to_string());

  if (!manager->hooks().dial) co_return Err(fmt::format("Connect-setup failed for {}: no QUIC endpoint", peer_id));
  auto dialing = manager->hooks().dial(manager, storage, peer_id, *addr);
  auto dialed = co_await std::move(dialing);
  if (!dialed) co_return Err(std::move(dialed).error());
  auto connection = std::move(dialed->connection);
  const std::string actual = std::move(dialed->responder_id);

  std::string canonical = peer_id;
  if (actual != peer_id) {
    if (alias) {
      VLOG_INFO(kReconnectLog, "🔄 Bootstrap alias {} resolved to validator {}", peer_id, actual);
    } else if (manager->config() && is_configured_validator_at(*manager->config(), *addr, actual)) {
      VLOG_WARN(kReconnectLog, "🔁 Rebinding stale peer record {} at {} to configured validator {}", peer_id,
                addr->to_string(), actual);
    } else {
      connection->close(kCloseRefused, "handshake identity mismatch");
      co_return Err(fmt::format("Handshake identity mismatch: expected {}, got {}", peer_id, actual));
    }
    canonical = actual;
    if (auto moved = manager->remove_peer(peer_id)) {
      moved->node_id = actual;
      peers.try_insert(actual, std::move(*moved));
      VLOG_INFO(kReconnectLog, "🔁 Rebound bootstrap alias {} to validator {}", peer_id, actual);
    }
  }

  auto registering = register_connection(manager, storage, canonical, *addr, connection, false);
  co_await std::move(registering);
  VLOG_INFO(kReconnectLog, "✅ Reconnected and updated state for peer {} (alias: {})", canonical, peer_id);
  co_return connection;
}

runtime::Task<void> reconnect_task(std::string peer_id, std::shared_ptr<PeerManager> manager, StorageHandle storage) {
  InFlightMark mark(manager, peer_id);
  const auto short_id = util::char_prefix(peer_id, 8);
  auto& book = manager->reconnects();
  const std::uint32_t attempts = book.attempts.get(peer_id).value_or(0);
  const auto backoff = reconnect_backoff(attempts);
  const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(backoff) +
                     std::chrono::milliseconds(200 + reconnect_jitter_ms());
  VLOG_INFO(kReconnectLog, "🔄 [RECONNECT] Will reconnect to {} in {:.1f}s (attempt #{}, backoff={}s+jitter)", short_id,
            std::chrono::duration<double>(delay).count(), attempts + 1, backoff.count());
  co_await runtime::sleep(delay);

  std::optional<PeerClock::time_point> suppressed_until;
  manager->peers().visit(peer_id, [&](const PeerInfo& p) { suppressed_until = p.dial_suppressed_until; });
  const auto now = manager->now();
  if (suppressed_until && *suppressed_until > now) {
    VLOG_INFO(kReconnectLog, "🛡️ [SUPPRESS] Skipping reconnect to {} - suppressed for {:.1f}s more", short_id,
              std::chrono::duration<double>(*suppressed_until - now).count());
    co_return;
  }

  auto attempt = reconnect_peer(peer_id, manager, std::move(storage));
  auto result = co_await std::move(attempt);
  if (result) {
    VLOG_INFO(kReconnectLog, "✅ Reconnected to peer {}", short_id);
    book.attempts.insert_or_assign(peer_id, 0);
    co_return;
  }
  const std::uint32_t n = attempts + 1;
  VLOG_WARN(kReconnectLog, "❌ Reconnect failed for {} (attempt #{}): {}", short_id, n, result.error());
  book.attempts.insert_or_assign(peer_id, std::min(n, kMaxStoredReconnectAttempts));
  if (n >= kMaxStoredReconnectAttempts) {
    VLOG_WARN(kReconnectLog, "🗑️ [RECONNECT] Peer {} exhausted reconnect budget ({} attempts). Flagging for eviction",
              short_id, n);
  }
}

void schedule_reconnect(std::string peer_id, std::shared_ptr<PeerManager> manager, StorageHandle storage) {
  const auto short_id = util::char_prefix(peer_id, 8);
  if (peer_id == manager->own_node_id()) {
    VLOG_DEBUG(kReconnectLog, "🛡️ [SELF-GUARD] Skipping reconnect to self ({})", short_id);
    return;
  }
  auto& in_flight = manager->reconnects().in_flight;
  if (!in_flight.try_insert(peer_id, true)) {
    VLOG_DEBUG(kReconnectLog, "🛡️ [DEDUP] Reconnect already in-flight for {} — skipping duplicate", short_id);
    return;
  }
  const auto& spawn = manager->hooks().spawn;
  if (!spawn || !spawn(reconnect_task(peer_id, manager, std::move(storage)))) {
    // Never started: nothing else would take the mark away.
    in_flight.erase(peer_id);
  }
}

}  // namespace velta::network
