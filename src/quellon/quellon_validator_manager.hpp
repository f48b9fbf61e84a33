#pragma once
// The Quellon validator-set manager: one vote account and one stake account per validator in
// the `vote_accounts` ("vote_{identity}") and `stake_accounts` ("stake_{identity}") column
// families, and the cache of stake-derived validators that start-up fills and the directory's
// refresh merges.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "quellon/program_account.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

namespace velta::storage {
class Store;
}

namespace velta::quellon {

struct QuellonValidator {
  std::string identity;
  std::string vote_account;
  std::uint64_t stake = 0;
  bool is_online = false;
};

struct ValidatorCache {
  std::vector<QuellonValidator> validators;
  util::MonotonicClock::time_point last_updated = util::monotonic_now();
  std::uint64_t epoch = UINT64_MAX;  // until filled
  std::uint64_t total_stake = 0;
};

class QuellonValidatorManager {
 public:
  explicit QuellonValidatorManager(std::shared_ptr<storage::Store> db);

  const std::shared_ptr<storage::Store> db;
  const std::shared_ptr<runtime::RwLock<ValidatorCache>> cache;

  // Errors: "Column family {} not found", "DB error: {}".
  runtime::Task<Result<bool>> account_exists(std::string cf_name, std::string key) const;
  // A fresh vote account (credits 0, no votes, balance 2,282,880) under `key`, replacing any.
  runtime::Task<Status> store_vote_account(std::string key, std::string node_pubkey, std::string authorized_voter,
                                           std::string authorized_withdrawer, std::uint8_t commission) const;
  // A fresh stake account (reserve 1,000,000, balance stake + reserve) under `key`.
  runtime::Task<Status> store_stake_account(std::string key, std::string voter, std::string staker,
                                            std::string withdrawer, std::uint64_t stake,
                                            std::uint64_t activation_epoch) const;
  // Every envelope of the family; one undecodable entry fails the whole load.
  runtime::Task<Result<std::unordered_map<std::string, ProgramAccount>>> load_vote_accounts() const;
  runtime::Task<Result<std::unordered_map<std::string, ProgramAccount>>> load_stake_accounts() const;
};

}  // namespace velta::quellon
