#pragma once
// Which configured validators carry stake, how much, and where their HTTP API answers: the
// configured entries are the `validator_discovery` bootstrap list, then the top-level
// `bootstrap_validators`. An entry's effective stake is its configured stake when at least the
// consensus minimum, else its genesis stake when that is; entries with neither are left out.
// Nothing is kept between calls.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace velta::node {
struct NodeConfig;
}

namespace velta::validator {

// "host:port" of the HTTP API behind a configured endpoint (scheme and trailing "/" removed,
// the port mapped to its HTTP port); nothing when the endpoint has no usable host and port.
std::optional<std::string> endpoint_http_addr(const std::optional<std::string>& endpoint, std::uint16_t http_port);

std::set<std::string> staked_config_validator_ids(const node::NodeConfig& config);
std::set<std::string> staked_config_validator_http_addrs(const node::NodeConfig& config);
// HTTP address -> (key text, effective stake); a later entry of the same address wins.
std::map<std::string, std::pair<std::string, std::uint64_t>> staked_config_validator_endpoints(
    const node::NodeConfig& config);
// Key text -> stake: configured entries, replaced by the watcher snapshot's staked entries,
// then the staked genesis validators not yet present.
std::map<std::string, std::uint64_t> validator_stake_map(const node::NodeConfig& config);

}  // namespace velta::validator
