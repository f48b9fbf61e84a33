#pragma once
// Readers of the peer registry's table that the status reports share. Each reader is one pass
// over the table, one shard at a time, with no lock held between shards: two readers called
// one after the other may disagree while peers come and go.
#include <cstdint>
#include <optional>
#include <string>

#include "network/peer_manager.hpp"

namespace velta::api {

// A record last seen more than this many whole seconds ago is stale.
inline constexpr std::uint64_t kStalePeerSecs = 300;

// Entries in the table (shard sizes, each under its shard's read lock).
std::uint64_t peer_table_count(network::PeerManager& peers);
// Entries whose record is connected (an open QUIC connection, or gossip heard within 45 s).
std::uint64_t peer_table_active_count(network::PeerManager& peers);
// Entries last seen more than `older_than_secs` whole seconds ago.
std::uint64_t peer_table_stale_count(network::PeerManager& peers, std::uint64_t older_than_secs = kStalePeerSecs);

// Whole seconds from the record's last sign of life to `now` (0 when it lies ahead).
std::uint64_t peer_seen_secs(const network::PeerInfo& peer, network::PeerClock::time_point now);

// part / whole * scale; 0.0 when whole is 0.
double peer_share(std::uint64_t part, std::uint64_t whole, double scale);

// "ip:port" (IPv6 in brackets), or nothing.
std::optional<std::string> peer_addr_text(const std::optional<network::SocketAddr>& addr);

}  // namespace velta::api
