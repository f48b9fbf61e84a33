#pragma once
// The heartbeat of an adopted connection: every 3 s a HeartbeatPing envelope on a fresh
// unidirectional stream, acknowledged by the peer's QUIC stack; a success refreshes the peer's
// last_seen. Ten failures in a row close the connection (code 1), clear it from the registry
// and the transport, and schedule one reconnect.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "network/peer_registry_hooks.hpp"
#include "network/quic_connection.hpp"
#include "runtime/task.hpp"

namespace velta::network {

class PeerManager;

inline constexpr auto kHeartbeatPeriod = std::chrono::seconds(3);
inline constexpr std::uint32_t kHeartbeatFailureLimit = 10;
inline constexpr const char* kHeartbeatGiveUpReason = "sustained heartbeat failure";

// Runs until it gives up or its starter aborts it (an aborted heartbeat neither closes,
// cleans up nor reconnects).
runtime::Task<void> heartbeat_task(std::shared_ptr<QuicConnection> connection, std::shared_ptr<PeerManager> manager,
                                   StorageHandle storage, std::string peer_id);

}  // namespace velta::network
