#pragma once
// Log target of the proof-of-history ticker and store.
#include <string_view>

namespace velta::poh {

inline constexpr std::string_view kLogTarget = "velta_blockchain::poh";

}  // namespace velta::poh
