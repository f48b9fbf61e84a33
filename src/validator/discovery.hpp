#pragma once
// Which validators this node knows of, with what stake, and which are online right now: the
// configured bootstrap list (the `validator_discovery` section of the file named by
// CONFIG_PATH), else the registered records of `validators_cf`, else this node alone; plus
// connected peers with enough stake when dynamic validators are allowed. Online comes from
// the peer registry's liveness. Nothing of a run is kept; the only lasting effects are the
// stake totals corrected to the genesis stake or seeded from the bootstrap list.
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "runtime/task.hpp"
#include "validator/directory.hpp"

namespace velta::node {
struct ValidatorDiscoveryConfig;
}
namespace velta::network {
class PeerManager;
}

namespace velta::validator {

// Liveness windows of discovery.
inline constexpr auto kQuicOnlineWindow = std::chrono::seconds(30);
inline constexpr auto kRecentActivityWindow = std::chrono::seconds(45);
// The dynamic stake threshold without a `validator_discovery` section.
inline constexpr std::uint64_t kDefaultDynamicMinStake = 100'000;

// One peer record as discovery sees it.
struct PeerLiveness {
  std::string peer_id;
  std::optional<std::string> validator_pubkey;
  bool quic_live = false;       // QUIC state with an open connection
  bool has_quic_state = false;  // any QUIC state
  runtime::Duration idle{};     // since the record's last activity
};

std::vector<PeerLiveness> peer_liveness_entries(network::PeerManager& peers);

// The liveness keys (a bound validator key, else the peer id; alias and address ids without a
// bound key are passed over) with an open QUIC connection active within 30 s, and those with
// QUIC state active within 45 s. Several entries of one key: a live one replaces a value that
// is not live; QUIC state accumulates; the smallest idle time stays.
struct DiscoveryLivenessSets {
  std::set<std::string> quic;
  std::set<std::string> recent;
};
DiscoveryLivenessSets discovery_liveness(const std::vector<PeerLiveness>& entries);

// The `validator_discovery` section of the configuration file named by CONFIG_PATH; nothing
// when the variable is unset, the file unreadable or not a configuration, or it has no section.
std::optional<node::ValidatorDiscoveryConfig> configured_discovery_section();

// One run over the manager's database and `gossip`'s peer registry (none: no peers);
// `node_id` is this node's id (get_node_id).
runtime::Task<std::vector<ValidatorInfo>> discover_validators(ValidatorSetManager& manager,
                                                              std::shared_ptr<network::GossipNetworkGDP> gossip,
                                                              std::string node_id);
// With the manager's gossip network and get_node_id().
runtime::Task<std::vector<ValidatorInfo>> discover_validators(ValidatorSetManager& manager);

}  // namespace velta::validator
