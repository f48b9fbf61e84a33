#pragma once
// The node's data directory: the configured data_dir, else "./data/validator_{node_id}"
// ("default" without a node id).
#include <string>

#include "node/config.hpp"

namespace velta::node {

// The data directory when none is configured.
inline std::string default_data_dir(const std::optional<std::string>& node_id) {
  return "./data/validator_" + node_id.value_or("default");
}

inline std::string node_data_dir(const NodeConfig& config) {
  return config.data_dir ? *config.data_dir : default_data_dir(config.node_id);
}

}  // namespace velta::node
