#pragma once
// Placeholder records for peers known only by address, and their binding to real ids.
//
// discover_bootstrap_peers turns each configured bootstrap and LAN peer into a record named
// "bootstrap_{ip}_{quic port}" (score 75, last seen an hour ago, QUIC and gossip states at the
// configured addresses); a second run refreshes them the same way.
//
// An alias is an id that begins with "bootstrap_" or contains ':' (an address used as the id).
// When a real node registers a connection from an address an alias describes, the alias is
// bound to the node (validator key, last seen) and removed from the registry and from the
// transport's active connections.

#include <string>
#include <string_view>
#include <vector>

#include "network/peer_manager.hpp"
#include "network/socket_addr.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"

namespace velta::network {

// Errors: "Invalid QUIC address {}: {}", "Invalid UDP address {}: {}" (entries after the bad
// one are not processed; earlier ones stay).
Result<void, std::string> discover_bootstrap_peers(PeerManager& manager);

bool is_bootstrap_alias(std::string_view id);

// Ids of the alias records other than `peer_id` whose QUIC address or QUIC state address equals
// `addr`, or whose QUIC, QUIC state or UDP address has the IP of `addr`.
std::vector<std::string> find_bootstrap_aliases(PeerManager& manager, const std::string& peer_id,
                                                const SocketAddr& addr);

// Binds and removes the aliases of a registered real `peer_id` at `addr`; returns the ids
// linked (the caller saves the peer list when there are any). An alias `peer_id` binds nothing
// and logs nothing.
runtime::Task<std::vector<std::string>> bind_bootstrap_aliases(PeerManager& manager, std::string peer_id,
                                                               SocketAddr addr);

}  // namespace velta::network
