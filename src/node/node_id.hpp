#pragma once
// This node's id: the configured `node_id`, else TARGET_NODE_ID or NODE_ID from the
// environment (read at every call), else the id remembered from an earlier call, else the
// base58 public key of the identity key pair. Blankness is tested on the trimmed text; the
// id itself is returned as written.

#include <mutex>
#include <optional>
#include <string>

#include "node/config.hpp"
#include "node/node_identity.hpp"
#include "util/set_once.hpp"

namespace velta::node {

inline constexpr const char* kTargetNodeIdVar = "TARGET_NODE_ID";
inline constexpr const char* kNodeIdVar = "NODE_ID";

class NodeIdSource {
 public:
  NodeIdSource(const util::SetOnce<NodeConfig>& config, NodeIdentity& identity)
      : config_(config), identity_(identity) {}
  NodeIdSource(const NodeIdSource&) = delete;
  NodeIdSource& operator=(const NodeIdSource&) = delete;

  // Never fails. The first id taken from the environment or derived from the identity key is
  // remembered for calls that find neither configuration nor environment.
  std::string get_node_id();

 private:
  const util::SetOnce<NodeConfig>& config_;
  NodeIdentity& identity_;
  std::mutex memo_mutex_;
  std::optional<std::string> memo_;  // NODE_ID_MEMO
  std::once_flag fallback_warning_;
};

// The process-wide source over CONFIG_CACHE and the process-wide identity.
NodeIdSource& node_id_source();
std::string get_node_id();
inline std::string get_node_id_sync() { return get_node_id(); }

// The key pair behind a derived node id: the configured key pair of `config`, else (with a
// warning) the identity key pair.
KeyPair keypair_for_node_id(const NodeConfig& config, NodeIdentity& identity);
KeyPair keypair_for_node_id(const NodeConfig& config);

}  // namespace velta::node
