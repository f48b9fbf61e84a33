#pragma once
#include <string_view>

namespace velta::validator {

// Log target of the validator directory's records (the Vornic module's).
inline constexpr std::string_view kLogTarget = "velta_blockchain::vornic";

}  // namespace velta::validator
