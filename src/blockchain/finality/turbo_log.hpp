#pragma once
// Log target of turbo finality.
#include <string_view>

namespace velta::blockchain {

inline constexpr std::string_view kTurboLogTarget = "velta_blockchain::turbo_finality";

}  // namespace velta::blockchain
