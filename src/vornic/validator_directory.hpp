#pragma once
// The validator directory's answers that consensus needs before the directory itself exists:
// the genesis stake of a validator and the operator's switch that keeps this node from voting.
#include <cstdint>
#include <optional>
#include <string_view>

namespace velta::vornic {

// The stake the compiled-in genesis gives the validator with this base58 key (compared byte
// for byte), or nothing when it is not a genesis validator.
std::optional<std::uint64_t> genesis_validator_stake(std::string_view pubkey_base58);

// True when VELTA_NO_VOTING, VELTA_DISABLE_VOTING or VELTA_RPC_OBSERVER holds exactly "1", "on",
// "ON", "yes", "YES", "true" or "TRUE", or VALIDATOR_SELF_STAKE is a decimal 0 ("+" allowed, no
// blanks). Read at every call.
bool voting_disabled_by_operator();

}  // namespace velta::vornic
