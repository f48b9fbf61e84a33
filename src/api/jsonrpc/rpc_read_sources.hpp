#pragma once
// The further process-wide objects the native read methods look at, each through a
// replaceable source so that a test can give its own: the peer registry, this node's id, the
// genesis hash, the QMX token state, the published leader schedule, the wall clock and the
// minimum validator stake. An empty source, or one that yields nothing, means the object
// does not exist (yet).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "contract/storage/token_state.hpp"

namespace velta::network {
class PeerManager;
}

namespace velta::api {

struct RpcReadSources {
  std::function<std::shared_ptr<network::PeerManager>()> peers;  // PEER_MANAGER
  std::function<std::string()> node_id;
  std::function<std::string()> genesis_hash;  // established once, then fixed
  std::function<std::shared_ptr<contract::QmxProgram>()> token_program;
  // The cached leader list of an epoch, one key text per slot.
  std::function<std::optional<std::vector<std::string>>(std::uint64_t epoch)> epoch_schedule;
  std::function<std::uint64_t()> now_unix_secs;
  std::function<std::uint64_t()> min_validator_stake;

  static RpcReadSources process();
};

}  // namespace velta::api
