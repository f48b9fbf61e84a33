#pragma once
// The HTTP base URLs of the peers the operator named: the comma lists of
// VELTA_EVM_WRITE_FORWARD_PEERS, VELTA_SYNC_HTTP_EXTRA_PEERS and VELTA_RECOVERY_SNAPSHOT_PEERS,
// then the loaded configuration's bootstrap_nodes and local_peers ("ip:http", port 8901 when
// absent). Distinct URLs in the order first seen.
#include <string>
#include <string_view>
#include <vector>

#include "network/address_helpers.hpp"

namespace velta::node {
struct NodeConfig;
}

namespace velta::network {

inline constexpr std::uint16_t kDefaultPeerHttpPort = 8901;

// Appends at most one URL for `entry`: trimmed; only what follows a last "@"; trailing "/"
// removed; an "http://" or "https://" text (case as written) loses every trailing "/eth",
// anything else becomes "http://{entry}"; a URL already listed is not added again.
void push_http_peer_url(std::vector<std::string>& urls, std::string_view entry);

// The list from `env` and `config` (null: no configuration has been loaded).
std::vector<std::string> http_peer_urls(const EnvRead& env, const node::NodeConfig* config);
// From the process environment and CONFIG_CACHE.
std::vector<std::string> http_peer_urls();

}  // namespace velta::network
