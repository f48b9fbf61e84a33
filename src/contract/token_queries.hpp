#pragma once
// Read-only views over the QMX token state, shared by the REST and JSON-RPC token queries.
#include <string>
#include <string_view>
#include <vector>

#include "contract/token_records.hpp"

namespace velta::contract {

// Every token account whose owner equals `owner` byte for byte, in the account table's
// iteration order. The pointers stay valid while the caller holds the state unchanged.
std::vector<const TokenAccount*> token_accounts_by_owner(const TokenProgramState& state, std::string_view owner);

// The full Unicode lower-case mapping (root locale) of UTF-8 text; it may change the length.
std::string unicode_lower(std::string_view text);

}  // namespace velta::contract
