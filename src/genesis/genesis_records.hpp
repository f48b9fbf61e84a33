#pragma once
// The database rows a genesis manifest stands for, as records: what the one-time genesis
// initialisation writes and what the persisted-account check compares.
#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "account/account_data.hpp"
#include "codec/compact.hpp"
#include "codec/ed25519_fields.hpp"
#include "genesis/genesis.hpp"
#include "quellon/program_account.hpp"
#include "staking/delegation_record.hpp"
#include "staking/validator_info.hpp"

namespace velta::genesis {

using staking::ValidatorInfo;
using staking::decode_validator_record;

inline constexpr double kGenesisWarmupCooldownRate = 0.25;
inline constexpr std::uint64_t kDefaultVoteCommission = 5;
inline constexpr std::uint64_t kNeverDeactivated = UINT64_MAX;

// validator_identity -> public_key of its vote account, over the "vote" accounts in order
// (a later entry for the same identity replaces an earlier one).
using VoteAccountIndex = std::map<std::string, std::string, std::less<>>;
VoteAccountIndex build_vote_account_index(std::span<const GenesisAccount> accounts);

// "deleg:{delegator}:{validator}" in `stakes`.
std::string delegation_key(std::string_view delegator, std::string_view validator);
// "val_total:{validator}" in `stakes`.
std::string validator_total_key(std::string_view validator);

// The rows of one genesis account.
account::AccountData genesis_account_data(const GenesisAccount& account);
// Node key = validator_identity, both authorities = the account's key, commission (5 when
// absent), last vote slot, no votes, counters 0.
quellon::VoteAccount genesis_vote_state(const GenesisAccount& account);
// Rent reserve, both authorities = validator_identity, and a delegation of the balance to
// `vote_account` at rate 0.25.
quellon::StakeAccount genesis_stake_state(const GenesisAccount& account, const std::string& vote_account);

}  // namespace velta::genesis
