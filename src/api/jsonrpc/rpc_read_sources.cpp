#include "api/jsonrpc/rpc_read_sources.hpp"

#include "genesis/genesis_hash.hpp"
#include "network/singletons.hpp"
#include "node/node_id.hpp"
#include "staking/min_stake.hpp"
#include "util/clock.hpp"
#include "vornic/published_leaders.hpp"

namespace velta::api {

RpcReadSources RpcReadSources::process() {
  RpcReadSources s;
  s.peers = [] { return network::try_get_peer_manager(); };
  s.node_id = [] { return node::get_node_id(); };
  s.genesis_hash = [] { return genesis::runtime_genesis_hash(); };
  s.token_program = [] { return contract::qmx_program_state(); };
  s.epoch_schedule = [](std::uint64_t epoch) { return vornic::get_cached_epoch_schedule(epoch); };
  s.now_unix_secs = [] { return util::unix_seconds(); };
  s.min_validator_stake = [] { return staking::min_validator_stake(); };
  return s;
}

}  // namespace velta::api
