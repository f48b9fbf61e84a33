#pragma once
// Small text helpers of the configuration code.

#include <string>
#include <string_view>

namespace velta::node {

// ASCII letters lowered, every other byte unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace velta::node
