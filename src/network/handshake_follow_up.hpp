#pragma once
// What each side of a passed handshake records in the peer registry, and the server's
// follow-up task.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "network/handshake.hpp"
#include "network/peer_addresses.hpp"
#include "network/peer_manager.hpp"
#include "network/socket_addr.hpp"
#include "runtime/task.hpp"

namespace velta::network {

// `quic_addr` becomes ip:quic_port; `udp_addr` ip:udp_port only when the record has none; the
// three advertised ports are set. IPv6 keeps no scope id.
void apply_handshake_endpoints(PeerInfo& record, const IpAddr& ip, std::uint16_t quic_port, std::uint16_t udp_port,
                               std::uint16_t http_port);

// Points every other record that names `ip` (a bootstrap placeholder with that whole IP, or a
// QUIC address or connection address with it, whatever the port) at validator `peer_id`,
// touching it; returns how many changed. `side` is "Client" or "Server" in the log line.
std::size_t link_records_to_validator(PeerManager& peers, const std::string& peer_id, const IpAddr& ip,
                                      std::string_view side);

// The client's registration after a passed response: endpoints on an existing record, a record
// with the validator key, the linking walk. Returns the dial address.
SocketAddr register_handshake_peer(PeerManager& peers, const std::string& peer_id, const SocketAddr& peer_addr,
                                   const HandshakeResponse& response);

// The server's record update for an accepted request: endpoints at the dial address, the
// validator key for a staked or validator client, the traffic budget for a staked one.
void record_handshake_client(PeerManager& peers, const std::string& peer_id, const SocketAddr& dial_addr,
                             const HandshakeRequest& request, std::uint64_t stake);

// Registration at the dial address (no connection handle, inbound), the consensus-queue flush, and the validator-set broadcast.
runtime::Task<void> server_follow_up(std::string peer_id, SocketAddr dial_addr, bool is_validator,
                                     std::shared_ptr<PeerManager> peers, StorageHandle storage,
                                     std::shared_ptr<const HandshakeContext> ctx);

}  // namespace velta::network
