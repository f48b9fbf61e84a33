#include "network/gossip_stake_directory.hpp"

#include <optional>
#include <vector>

#include "network/gossip_network.hpp"
#include "node/node_id.hpp"
#include "validator/directory.hpp"

namespace velta::network {
namespace {

runtime::Task<std::optional<std::vector<ValidatorStake>>> directory_validator_stakes() {
  auto manager = validator::get_validator_set_manager();
  if (!manager) co_return std::nullopt;
  std::vector<ValidatorStake> out;
  auto reading = manager->cached_set->read();
  auto set = co_await std::move(reading);
  out.reserve(set->validators.size());
  for (const auto& v : set->validators) out.push_back(ValidatorStake{v.public_key, v.stake});
  co_return out;
}

}  // namespace

void install_directory_gossip_stake_view() {
  install_default_gossip_stake_view(GossipStakeView{
      [] { return directory_validator_stakes(); }, [](const std::string&) { return std::optional<std::uint64_t>{}; },
      [] { return node::get_node_id(); }});
}

}  // namespace velta::network
