#pragma once
// Log target of genesis initialisation and checks.
#include <string_view>

namespace velta::genesis {

inline constexpr std::string_view kLogTarget = "velta_genesis";

}  // namespace velta::genesis
