#pragma once
// Reconnection of known peers: one attempt from the stored QUIC address to a handshaken,
// identity-checked and registered connection (reconnect_peer); the background task that waits
// an exponential back-off with jitter, honours the peer's dial hold-off and keeps the count of
// consecutive failures (reconnect_task); and the one entry point that starts that task, at most
// one per peer at a time (schedule_reconnect).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "network/peer_registry_hooks.hpp"
#include "network/quic_connection.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"
#include "util/sharded_map.hpp"

namespace velta::network {

class PeerManager;

inline constexpr std::uint32_t kMaxStoredReconnectAttempts = 8;
inline constexpr auto kHigherNodeReconnectWait = std::chrono::milliseconds(500);

// RECONNECT_ATTEMPTS (peer id -> consecutive failed reconnects, 0..8) and RECONNECTS_IN_FLIGHT
// (peer ids whose reconnect task runs).
struct ReconnectBook {
  util::ShardedMap<std::string, std::uint32_t> attempts;
  util::ShardedMap<std::string, bool> in_flight;

  void forget(const std::string& peer_id) {
    attempts.erase(peer_id);
    in_flight.erase(peer_id);
  }
};

// Aliases in the reconnection sense: ids beginning with "bootstrap_".
bool is_bootstrap_prefixed(std::string_view peer_id);

// min(2^attempts, 30) seconds.
std::chrono::seconds reconnect_backoff(std::uint32_t attempts);

// One attempt; the live connection, or the error text. Never retries.
runtime::Task<Result<std::shared_ptr<QuicConnection>, std::string>> reconnect_peer(std::string peer_id,
                                                                                   std::shared_ptr<PeerManager> manager,
                                                                                   StorageHandle storage);

// Started by schedule_reconnect only, after it marked the id in flight; the mark goes when the
// task ends, whichever way.
runtime::Task<void> reconnect_task(std::string peer_id, std::shared_ptr<PeerManager> manager, StorageHandle storage);

// Starts reconnect_task for the peer unless it is this node or a reconnect of it is in flight.
void schedule_reconnect(std::string peer_id, std::shared_ptr<PeerManager> manager, StorageHandle storage);

}  // namespace velta::network
