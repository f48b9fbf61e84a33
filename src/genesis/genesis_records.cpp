#include "genesis/genesis_records.hpp"

#include "genesis/manifest_checks.hpp"
#include "storage/schema.hpp"

namespace velta::genesis {

VoteAccountIndex build_vote_account_index(std::span<const GenesisAccount> accounts) {
  VoteAccountIndex index;
  for (const auto& a : accounts) {
    if (a.account_type && *a.account_type == kAccountTypeVote && a.validator_identity) {
      index.insert_or_assign(*a.validator_identity, a.public_key);
    }
  }
  return index;
}

std::string delegation_key(std::string_view delegator, std::string_view validator) {
  std::string key = "deleg:";
  key += delegator;
  key += ':';
  key += validator;
  return key;
}

std::string validator_total_key(std::string_view validator) {
  return std::string(storage::STAKE_TOTAL_PREFIX) + std::string(validator);
}

account::AccountData genesis_account_data(const GenesisAccount& account) {
  account::AccountData data;
  data.balance = account.balance;
  if (account.storage_string) data.storage = Bytes(account.storage_string->begin(), account.storage_string->end());
  return data;
}

quellon::VoteAccount genesis_vote_state(const GenesisAccount& account) {
  quellon::VoteAccount state;
  state.node_pubkey = account.validator_identity.value_or(std::string());
  state.authorized_voter = account.public_key;
  state.authorized_withdrawer = account.public_key;
  state.commission = account.commission.value_or(static_cast<std::uint8_t>(kDefaultVoteCommission));
  state.root_slot = account.last_vote_slot;
  return state;
}

quellon::StakeAccount genesis_stake_state(const GenesisAccount& account, const std::string& vote_account) {
  const std::string identity = account.validator_identity.value_or(std::string());
  quellon::StakeAccount state;
  state.delegation = quellon::Delegation{vote_account, account.balance, account.activated_epoch.value_or(0),
                                         account.deactivation_epoch.value_or(kNeverDeactivated),
                                         kGenesisWarmupCooldownRate};
  state.reserve = kStakeRentReserve;
  state.staker = identity;
  state.withdrawer = identity;
  return state;
}

}  // namespace velta::genesis
