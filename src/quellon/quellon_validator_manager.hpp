#pragma once
// The Quellon validator-set manager: one vote account and one stake account per validator in
// the `vote_accounts` ("vote_{identity}") and `stake_accounts` ("stake_{identity}") column
// families, and the cache of stake-derived validators that start-up fills and the directory's
// refresh merges.
#include <chrono>
#include <cstdint>
#include <optional>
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

// One validator of the computed set. `is_online` is the active flag (set for every computed
// entry); commission and the vote summary are copied from the vote account.
struct QuellonValidator {
  std::string identity;
  std::string vote_account;
  std::uint64_t stake = 0;
  bool is_online = false;
  std::uint8_t commission = 0;
  std::uint64_t credits = 0;
  std::optional<std::uint64_t> root_slot;
  std::uint64_t last_timestamp = 0;

  bool operator==(const QuellonValidator&) const = default;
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

  // The active validators at `epoch`: each vote account with the stake delegated to it
  // (warm-up applied), largest stake first, equal stakes by identity. Answered from the cache
  // when it holds the same epoch and is younger than 60 s; otherwise computed and cached.
  // A load error or one undecodable account fails the whole computation and leaves the cache.
  runtime::Task<Result<std::vector<QuellonValidator>>> compute_validator_set(std::uint64_t epoch) const;
};

// The stake of `delegation` that counts at `epoch` (0 outside activation..deactivation).
std::uint64_t effective_delegated_stake(const Delegation& delegation, std::uint64_t epoch);

inline constexpr auto kValidatorSetCacheTtl = std::chrono::seconds(60);

}  // namespace velta::quellon
