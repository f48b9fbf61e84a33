#pragma once
// Lookups in the validator lists of the node configuration.

#include <string_view>

#include "network/socket_addr.hpp"

namespace velta::node {
struct NodeConfig;
}

namespace velta::network {

// True when `bootstrap_validators` or the discovery section's `bootstrap_validators` lists
// `validator_id` with an endpoint that, trimmed of white space, is the text of `addr`.
bool is_configured_validator_at(const node::NodeConfig& config, const SocketAddr& addr, std::string_view validator_id);

}  // namespace velta::network
