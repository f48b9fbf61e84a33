#pragma once
// CONFIG_CACHE: the loaded node configuration, filled at most once by the loader and
// never replaced. Empty until a configuration has been loaded; readers then fall back to
// defaults, the environment or key files.

#include "node/config.hpp"
#include "util/set_once.hpp"

namespace velta::node {

inline util::SetOnce<NodeConfig> CONFIG_CACHE{"CONFIG_CACHE"};

// The loaded configuration, or the built-in default while none has been loaded.
inline const NodeConfig& config_or_default() {
  static const NodeConfig kBuiltInDefault{};
  const NodeConfig* loaded = CONFIG_CACHE.get();
  return loaded != nullptr ? *loaded : kBuiltInDefault;
}

}  // namespace velta::node
