#pragma once
// Log target of the chain state and its operations.
#include <string_view>

namespace velta::blockchain {

inline constexpr std::string_view kChainLogTarget = "velta_blockchain::blockchain";

}  // namespace velta::blockchain
