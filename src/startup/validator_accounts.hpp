#pragma once
// The Quellon account steps of the validator-set assembly at start-up: the configured
// bootstrap validators (placeholder record, vote and stake accounts, self-delegation), the
// built-in genesis validators' accounts, the migration of registered validators, the purge of
// accounts outside the static allow-list, and the epoch-0 validator set with its listing.
//
// The genesis validator table and the allow-list are the compiled-in network's genesis
// validators (netparams::built_in_network().stake_table), never a separate key list.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "runtime/task.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::storage {
class Store;
}
namespace velta::node {
struct NodeConfig;
}
namespace velta::quellon {
class QuellonValidatorManager;
}

namespace velta::startup {

// The two start-up flags that gate every account write of the assembly.
struct ValidatorAccountFlags {
  bool fresh_init = false;
  bool validator_runtime = false;
};

// ---- Bootstrap validators from the configuration ----

// "{delegator}:{validator}" in `stakes`.
std::string bootstrap_delegation_key(std::string_view delegator, std::string_view validator);
// Delegator and validator as u64-LE-length-prefixed UTF-8, the amount (u64 LE), then a u64 0.
Bytes bootstrap_delegation_value(std::string_view delegator, std::string_view validator, std::uint64_t amount);

// Puts the delegation, then raises "val_total:{validator}" by `amount` (saturating; a stored
// value that is not 8 bytes counts as 0). Two separate writes under the staking-records lock.
// Errors: "STAKE_CF missing", the database's text.
runtime::Task<Status> delegate_stake(std::shared_ptr<storage::Store> db, std::string delegator, std::string validator,
                                     std::uint64_t amount);

// The vote account "vote_{key}" (commission 0) and the stake account "stake_{key}" (the
// stake, activation epoch 0), each only when absent.
runtime::Task<Status> create_validator_accounts(const quellon::QuellonValidatorManager& manager, std::string key,
                                                std::uint64_t stake);

// Placeholder record, accounts, and a self-delegation of `stake` unless the validator already
// has a nonzero total.
runtime::Task<Status> register_bootstrap_validator(std::shared_ptr<storage::Store> db, std::string key,
                                                   std::uint64_t stake,
                                                   const quellon::QuellonValidatorManager& manager);

// The stage: the manager over `db`, and on a fresh validator every configured bootstrap
// validator registered in list order (a failure is logged and the next one follows).
runtime::Task<std::shared_ptr<quellon::QuellonValidatorManager>> register_bootstrap_validators(
    std::shared_ptr<storage::Store> db, const node::NodeConfig& config, ValidatorAccountFlags flags);

// ---- Genesis validator accounts, migration and the allow-list purge ----

struct GenesisValidatorEntry {
  std::string pubkey;
  std::uint64_t stake = 0;
};
// The compiled-in network's genesis validators with their stakes, in genesis order.
std::vector<GenesisValidatorEntry> genesis_validator_table();
// The same keys as a set (exact, case-sensitive text).
std::unordered_set<std::string> static_validator_allowlist();

// On a fresh validator, writes each genesis validator's vote and stake account, replacing
// what is there: the rows the one-time genesis initialisation wrote when the genesis
// manifest holds "vote_{key}" and "stake_{key}" accounts for it (so the persisted-genesis
// check still passes), otherwise fresh accounts with the table's stake. Answers the number
// of stake accounts written.
runtime::Task<std::size_t> create_genesis_validator_accounts(const quellon::QuellonValidatorManager& manager,
                                                             ValidatorAccountFlags flags);

// STAND-IN until registered validators can be migrated: there is nothing to migrate, 0.
runtime::Task<Result<std::size_t>> migrate_validator_accounts(const quellon::QuellonValidatorManager& manager);
// The migration step with its log lines.
runtime::Task<void> run_account_migration(const quellon::QuellonValidatorManager& manager,
                                          ValidatorAccountFlags flags);

struct PurgeCounts {
  std::size_t vote_accounts = 0;
  std::size_t stake_accounts = 0;
  bool operator==(const PurgeCounts&) const = default;
};
// Deletes each "vote_{name}" / "stake_{name}" account whose name is not in `allowlist`.
// Errors: "Vote CF not found", "Stake CF not found", the database's text (an iteration error
// before any delete of its pass; a delete error part-way).
runtime::Task<Result<PurgeCounts>> purge_disallowed_accounts(const quellon::QuellonValidatorManager& manager,
                                                             std::unordered_set<std::string> allowlist);
// Whether the purge runs: a validator runtime with a `validator_discovery` section that does
// not allow dynamic validators, and ALLOW_PERMISSIONLESS_VALIDATORS not exactly "1".
bool allowlist_purge_wanted(const node::NodeConfig& config, bool validator_runtime);
// The purge step with its log lines.
runtime::Task<void> run_allowlist_purge(const quellon::QuellonValidatorManager& manager,
                                        const node::NodeConfig& config, bool validator_runtime);

// ---- Initial validator set ----

// compute_validator_set at epoch 0, the listing (or the two warn lines) and the banner.
runtime::Task<void> log_initial_validator_set(const quellon::QuellonValidatorManager& manager);

// ---- The Quellon part of the assembly, in start-up order ----

// The manager and bootstrap validators, the genesis validators' accounts, the migration, the
// allow-list purge and the epoch-0 set. Nothing here stops start-up.
runtime::Task<std::shared_ptr<quellon::QuellonValidatorManager>> assemble_quellon_accounts(
    std::shared_ptr<storage::Store> db, const node::NodeConfig& config, ValidatorAccountFlags flags);

}  // namespace velta::startup
