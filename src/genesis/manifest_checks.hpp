#pragma once
// Consistency checks of a genesis validator list and account manifest. Pure: the first
// problem found is returned as its error text; nothing is logged.
#include <cstdint>
#include <span>
#include <string_view>

#include "genesis/genesis.hpp"
#include "util/result.hpp"

namespace velta::genesis {

// Largest total of all genesis balances.
inline constexpr std::uint64_t MAX_SUPPLY = 999'999'999'000'000'000ULL;
// Rent reserve added to every stake account.
inline constexpr std::uint64_t kStakeRentReserve = 1'000'000;
// Largest stake-account balance that still leaves room for the reserve.
inline constexpr std::uint64_t kMaxStakeAccountBalance = UINT64_MAX - kStakeRentReserve;

inline constexpr std::string_view kAccountTypeBalance = "balance";
inline constexpr std::string_view kAccountTypeVote = "vote";
inline constexpr std::string_view kAccountTypeStake = "stake";

// The account's type: its `account_type`, or "balance" when absent.
inline std::string_view account_type_of(const GenesisAccount& account) {
  return account.account_type ? std::string_view(*account.account_type) : kAccountTypeBalance;
}

Status validate_genesis_manifest(std::span<const GenesisValidator> validators,
                                 std::span<const GenesisAccount> accounts);

}  // namespace velta::genesis
