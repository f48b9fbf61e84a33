#pragma once
#include <string_view>

namespace velta::contract {

inline constexpr std::string_view kContractLogTarget = "velta_blockchain::contract";

}  // namespace velta::contract
