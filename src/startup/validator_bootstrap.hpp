#pragma once
// The validator bootstrap of start-up: the key pair step, the registration of the configured
// discovery validators in the peer registry, the merge of the configured validators into the
// validator cache of a fresh chain, the bootstrap peer connects and the BFT listing.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "genesis/validator_set.hpp"
#include "node/config.hpp"
#include "runtime/task.hpp"

namespace velta::network {
class PeerManager;
}
namespace velta::runtime {
class TaskGroup;
}

namespace velta::startup {

// The configured validators in file order: `bootstrap_validators`, then the discovery
// section's; repeats stay.
using StaticValidatorList = std::vector<std::pair<std::string, std::uint64_t>>;
StaticValidatorList static_validator_list(const node::NodeConfig& config);

// Loads the key pair this node signs with: the static genesis key pair for the node id
// "genesis" exactly, else the process-wide validator key pair. True for the genesis one.
bool load_signing_keypair(const std::string& node_id, const std::function<void()>& load_genesis,
                          const std::function<void()>& load_validator);

// Registers the discovery section's validators (other than `node_id`) in the registry by key;
// an endpoint gives addresses only when it matches a bootstrap node's IP and QUIC port (the
// gossip address then takes that node's UDP port). Known peers are left unchanged.
void register_bootstrap_validators(const node::NodeConfig& config, const std::string& node_id,
                                   network::PeerManager& peers);

struct StaticMergeCounts {
  std::uint64_t added = 0;
  std::uint64_t updated = 0;
  std::uint64_t skipped = 0;
};

// Merges the configured validators into `validators` (fresh chain only): a genesis stake beats
// the configured one, this node's entry comes online, new entries are appended; then, when
// something changed, the list is sorted and de-duplicated by key.
StaticMergeCounts merge_static_validators(std::vector<genesis::ValidatorInfo>& validators,
                                          const StaticValidatorList& list, const std::string& node_id,
                                          const std::function<std::optional<std::uint64_t>(std::string_view)>& genesis_stake);

// The merge's closing line, given the counts and the resulting total stake.
void log_static_merge(const StaticMergeCounts& counts, std::uint64_t total_stake);

// "[BFT SYNC]" listing of the validators registered for consensus.
void log_bft_validator_listing(const std::vector<genesis::ValidatorInfo>& validators);

// Registers the bootstrap and LAN peers and starts one connect task per registry key through
// `spawn_connect`; a failed registration starts none.
void discover_and_connect_bootstrap_peers(network::PeerManager& peers,
                                          const std::function<void(std::string)>& spawn_connect);

struct StartupContext;

// Stages 33 and 34 and stage 35 up to the genesis manifest: the key pair step, the discovery
// validators in the registry, the merge into the chain state's validator cache on a fresh
// chain, the bootstrap peers with one connect task each (in `services`), the BFT listing.
runtime::Task<void> run_validator_bootstrap_stages(StartupContext& ctx, runtime::TaskGroup& services);

}  // namespace velta::startup
