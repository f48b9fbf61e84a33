#pragma once
// The validator directory's answers that consensus needs before the directory itself exists:
// the genesis stake of a validator and the operator's switch that keeps this node from voting.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "util/result.hpp"

namespace velta::vornic {

// The stake the compiled-in genesis gives the validator with this base58 key (compared byte
// for byte), or nothing when it is not a genesis validator.
std::optional<std::uint64_t> genesis_validator_stake(std::string_view pubkey_base58);
// Whether the key text is one of the compiled-in genesis validators (byte for byte).
bool is_genesis_validator(std::string_view pubkey_base58);

// The Ed25519 public key of a validator's base58 text. Errors: "invalid validator pubkey
// base58: {}", "validator pubkey must be 32 bytes, got {}", "invalid validator pubkey bytes: {}".
Result<std::array<std::uint8_t, 32>> parse_validator_pubkey(std::string_view text);

// True when VELTA_NO_VOTING, VELTA_DISABLE_VOTING or VELTA_RPC_OBSERVER holds exactly "1", "on",
// "ON", "yes", "YES", "true" or "TRUE", or VALIDATOR_SELF_STAKE is a decimal 0 ("+" allowed, no
// blanks). Read at every call.
bool voting_disabled_by_operator();

}  // namespace velta::vornic
