#pragma once
// Log target of the node configuration and identity records.
#include <string_view>

namespace velta::node {

inline constexpr std::string_view kLogTarget = "velta_blockchain";

}  // namespace velta::node
