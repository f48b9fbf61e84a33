#pragma once
// An environment reader over a table the test keeps (and may change between calls).
#include <map>
#include <optional>
#include <string>

#include "network/address_helpers.hpp"

namespace velta::network::testing {

inline EnvRead env_reader(const std::map<std::string, std::string>& vars) {
  return [&vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace velta::network::testing
