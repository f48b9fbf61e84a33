#pragma once
// Answers about validators that the whole node asks: the genesis validator list (the
// validators of the embedded genesis manifest), the operator's switch that keeps this node from
// voting, and the parse of a validator key text.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace velta::vornic {

// The stake the genesis manifest gives the validator with this base58 key (compared byte for
// byte; the first matching entry), or nothing when it is not a genesis validator. A listed
// stake of 0 is 0, not nothing.
std::optional<std::uint64_t> genesis_stake(std::string_view pubkey_base58);
// Whether the key text is one of the genesis validators (byte for byte).
bool is_genesis_validator(std::string_view pubkey_base58);
// The key texts of all genesis validators, in manifest order.
std::vector<std::string> genesis_validator_ids();

// The Ed25519 public key of a validator's base58 text. Errors: "invalid validator pubkey
// base58: {}", "validator pubkey must be 32 bytes, got {}", "invalid validator pubkey bytes: {}".
Result<std::array<std::uint8_t, 32>> parse_validator_pubkey(std::string_view text);

// True when VELTA_NO_VOTING, VELTA_DISABLE_VOTING or VELTA_RPC_OBSERVER holds exactly "1", "on",
// "ON", "yes", "YES", "true" or "TRUE", or VALIDATOR_SELF_STAKE is a decimal 0 ("+" allowed, no
// blanks). Read at every call.
bool voting_disabled();

}  // namespace velta::vornic
