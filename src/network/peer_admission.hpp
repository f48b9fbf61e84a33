#pragma once
// Admission of peer connections: every connection the node opens or accepts is registered here
// before the node relies on it. Registration refuses this node's own id and connections beyond
// the limits, evicts a record when the registry is full, settles a second connection of a peer
// by the tie-breaker, adopts the connection into the peer's record, publishes it in the
// transport's table, saves the peer list and starts the connection's heartbeat.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "network/peer_manager.hpp"
#include "network/peer_registry_hooks.hpp"
#include "network/quic_connection.hpp"
#include "network/socket_addr.hpp"
#include "runtime/task.hpp"

namespace velta::network {

inline constexpr std::size_t kMaxActiveConnections = 200;
inline constexpr std::size_t kMaxValidatorConnections = 500;
inline constexpr std::int32_t kValidatorScoreFloor = 100;
// Stakes above it get the larger validator budget.
inline constexpr std::uint64_t kHighStakeThreshold = 1'000'000;
inline constexpr auto kAdoptionDialHoldOff = std::chrono::seconds(10);

inline constexpr const char* kMaxConnectionsReached = "max connections reached";
inline constexpr const char* kMaxValidatorConnectionsReached = "max validator connections reached";
inline constexpr const char* kMaxPeersReached = "max peers reached";

// The record a new peer displaces from a full registry: records without a QUIC state first,
// then the lowest score, then the oldest last_seen (the first met among equals); never
// `own_id`. Empty when there is no other record.
std::optional<std::string> eviction_candidate(PeerManager& manager, std::string_view own_id);

// Registers `connection` (opened by the peer when `is_inbound`) for `peer_id` reached at
// `addr`; true when it was adopted as the peer's QUIC connection. Without a connection the
// record is still created (and aliases bound) but nothing is adopted. Refused connections are
// closed with code 1 (limits) or 3 (tie-breaker).
runtime::Task<bool> register_connection(std::shared_ptr<PeerManager> manager, StorageHandle storage, std::string peer_id,
                                        SocketAddr addr, std::shared_ptr<QuicConnection> connection, bool is_inbound);

// Aborts the peer's previous heartbeat and starts one for `connection`.
runtime::Task<void> start_heartbeat(std::shared_ptr<PeerManager> manager, StorageHandle storage, std::string peer_id,
                                    std::shared_ptr<QuicConnection> connection);

}  // namespace velta::network
