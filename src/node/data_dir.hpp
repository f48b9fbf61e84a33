#pragma once
// The node's data directory: the configured data_dir, else "./data/validator_{node_id}"
// ("default" without a node id).
#include <string>

#include "node/config.hpp"

namespace velta::node {

inline std::string node_data_dir(const NodeConfig& config) {
  return config.data_dir ? *config.data_dir : "./data/validator_" + config.node_id.value_or("default");
}

}  // namespace velta::node
