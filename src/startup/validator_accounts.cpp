#include "startup/validator_accounts.hpp"

#include <fmt/format.h>

#include "blockchain/finality/turbo_finality.hpp"
#include "genesis/genesis.hpp"
#include "genesis/genesis_records.hpp"
#include "genesis/manifest_checks.hpp"
#include "netparams/network.hpp"
#include "node/config.hpp"
#include "quellon/quellon_validator_manager.hpp"
#include "runtime/blocking_pool.hpp"
#include "staking/stake_records.hpp"
#include "storage/schema.hpp"
#include "storage/store.hpp"
#include "util/base58.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "util/saturating.hpp"
#include "validator/directory.hpp"
#include "validator/stake.hpp"

namespace velta::startup {
namespace {

constexpr std::string_view kAccountsTarget = "velta_blockchain";
constexpr std::string_view kQuellonBanner = "---------------------------------------------------------------";
static_assert(kQuellonBanner.size() == 63);

std::string_view accounts_short(std::string_view text) { return validator::key_prefix(text, 12); }

void accounts_put_le8(Bytes& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Status accounts_delegate_now(storage::Store& db, const std::string& delegator, const std::string& validator,
                          std::uint64_t amount) {
  auto cf = db.cf(storage::STAKE_CF);
  if (cf == nullptr) return Err("STAKE_CF missing");
  if (auto put = db.put(cf, bootstrap_delegation_key(delegator, validator),
                        bootstrap_delegation_value(delegator, validator, amount));
      !put) {
    return put;
  }
  const std::string total_key = fmt::format("{}{}", storage::STAKE_TOTAL_PREFIX, validator);
  std::uint64_t old_total = 0;
  if (auto stored = db.get(cf, total_key); stored && *stored) {
    old_total = staking::read_stake_amount(**stored).value_or(0);
  }
  const std::uint64_t new_total = util::saturating_add(old_total, amount);
  Bytes value;
  accounts_put_le8(value, new_total);
  if (auto put = db.put(cf, total_key, value); !put) return put;
  VLOG_INFO(kAccountsTarget, "💰 [STAKE] Delegator {} staked {} to validator {} (total={})", accounts_short(delegator),
            amount, accounts_short(validator), new_total);
  return {};
}

// Puts a ready envelope under its own address.
Status accounts_put_program_account(storage::Store& db, std::string_view cf_name, const quellon::ProgramAccount& account) {
  auto cf = db.cf(cf_name);
  if (cf == nullptr) return Err(fmt::format("Column family {} not found", cf_name));
  auto bytes = codec::compact_encode(account);
  if (!bytes) return Err(fmt::format("Failed to serialize account: {}", bytes.error().message));
  return db.put(cf, account.pubkey, *bytes);
}

// The genesis manifest's account of `type` stored under `address`, if any.
const genesis::GenesisAccount* accounts_manifest_account(const genesis::GenesisManifest& manifest, std::string_view address,
                                                std::string_view type) {
  for (const auto& a : manifest.accounts) {
    if (a.public_key == address && genesis::account_type_of(a) == type) return &a;
  }
  return nullptr;
}

// One pass of the purge over `cf_name`: collect, then delete.
Result<std::size_t> accounts_purge_pass(storage::Store& db, std::string_view cf_name, std::string_view prefix,
                                   std::string_view missing, const std::unordered_set<std::string>& allowlist) {
  auto cf = db.cf(cf_name);
  if (cf == nullptr) return Err(std::string(missing));
  // Raw keys are collected so that a key which is not valid UTF-8 is deleted as stored; such
  // a key can never name an allowed validator.
  std::vector<std::string> doomed;
  auto cursor = db.cursor(cf);
  for (cursor.seek_to_first(); cursor.valid(); cursor.next()) {
    const std::string_view key = cursor.key_text();
    if (key.size() < prefix.size() || !key.starts_with(prefix)) continue;
    if (allowlist.contains(std::string(key.substr(prefix.size())))) continue;
    doomed.emplace_back(key);
  }
  if (auto status = cursor.status(); !status) return Err(std::move(status).error());
  if (doomed.empty()) return std::size_t{0};
  cf = db.cf(cf_name);
  if (cf == nullptr) return Err(std::string(missing));
  std::size_t deleted = 0;
  for (const auto& key : doomed) {
    if (auto del = db.del(cf, key); !del) return Err(std::move(del).error());
    ++deleted;
  }
  return deleted;
}

}  // namespace

std::string bootstrap_delegation_key(std::string_view delegator, std::string_view validator) {
  return fmt::format("{}:{}", delegator, validator);
}

Bytes bootstrap_delegation_value(std::string_view delegator, std::string_view validator, std::uint64_t amount) {
  Bytes out;
  out.reserve(32 + delegator.size() + validator.size());
  for (std::string_view text : {delegator, validator}) {
    accounts_put_le8(out, text.size());
    out.insert(out.end(), text.begin(), text.end());
  }
  accounts_put_le8(out, amount);
  accounts_put_le8(out, 0);
  return out;
}

runtime::Task<Status> delegate_stake(std::shared_ptr<storage::Store> db, std::string delegator, std::string validator,
                                     std::uint64_t amount) {
  // Every read-compute-write of stake records holds the staking-records lock.
  // The permit travels with the job: a cancelled caller does not release it mid-write.
  auto permit = std::make_shared<runtime::SemaphorePermit>(co_await staking::staking_records_lock().acquire());
  auto job = [permit, db = std::move(db), delegator = std::move(delegator), validator = std::move(validator), amount] {
    return accounts_delegate_now(*db, delegator, validator, amount);
  };
  co_return co_await runtime::run_blocking(std::move(job));
}

runtime::Task<Status> create_validator_accounts(const quellon::QuellonValidatorManager& manager, std::string key,
                                                std::uint64_t stake) {
  const std::string vote_name = "vote_" + key;
  const std::string stake_name = "stake_" + key;
  auto vote_exists = co_await manager.account_exists(std::string(storage::VOTE_ACCOUNTS_CF), vote_name);
  if (!vote_exists) co_return Err(std::move(vote_exists).error());
  if (!*vote_exists) {
    auto stored = co_await manager.store_vote_account(vote_name, key, key, key, 0);
    if (!stored) co_return stored;
    VLOG_INFO(kAccountsTarget, "📮 [QUELLON] Created vote account {} for validator {}", accounts_short(vote_name),
              accounts_short(key));
  }
  auto stake_exists = co_await manager.account_exists(std::string(storage::STAKE_ACCOUNTS_CF), stake_name);
  if (!stake_exists) co_return Err(std::move(stake_exists).error());
  if (!*stake_exists) {
    auto stored = co_await manager.store_stake_account(stake_name, vote_name, key, key, stake, 0);
    if (!stored) co_return stored;
    VLOG_INFO(kAccountsTarget, "📮 [QUELLON] Created stake account {} (amount={}) for validator {}",
              accounts_short(stake_name), stake, accounts_short(key));
  }
  co_return Status{};
}

runtime::Task<Status> register_bootstrap_validator(std::shared_ptr<storage::Store> db, std::string key,
                                                   std::uint64_t stake,
                                                   const quellon::QuellonValidatorManager& manager) {
  auto placeholder = co_await validator::register_validator_placeholder(db, key);
  if (!placeholder) co_return placeholder;
  auto accounts = co_await create_validator_accounts(manager, key, stake);
  if (!accounts) co_return accounts;
  if (stake > 0) {
    auto total = co_await validator::validator_total_stake(db, key);
    const bool already_staked = total && *total != 0;
    if (!already_staked) {
      auto delegated = co_await delegate_stake(db, key, key, stake);
      if (!delegated) co_return delegated;
    }
    // The turbo-finality registry learns the new total once that engine exists.
    if (auto engine = blockchain::get_turbo_finality()) {
      auto id = util::base58_decode(key);
      if (id && id->size() == 32) {
        Hash32 validator_id;
        std::copy(id->begin(), id->end(), validator_id.begin());
        auto new_total = co_await validator::validator_total_stake(db, key);
        auto report = blockchain::turbo_update_validator_stake(
            engine, validator_id, blockchain::derive_bls_public_key(validator_id), new_total ? *new_total : 0);
        co_await std::move(report);
      }
    }
  }
  co_return Status{};
}

runtime::Task<std::shared_ptr<quellon::QuellonValidatorManager>> register_bootstrap_validators(
    std::shared_ptr<storage::Store> db, const node::NodeConfig& config, ValidatorAccountFlags flags) {
  auto manager = std::make_shared<quellon::QuellonValidatorManager>(db);
  if (!(flags.validator_runtime && flags.fresh_init)) {
    VLOG_INFO(kAccountsTarget,
              "[GENESIS] Skipping bootstrap validator account creation (fresh_init={}, validator_runtime={})",
              flags.fresh_init, flags.validator_runtime);
  } else {
    VLOG_INFO(kAccountsTarget, "[GENESIS] Registering bootstrap validators with Quellon accounts...");
    if (!config.validator_discovery) {
      VLOG_WARN(kAccountsTarget, "No validator_discovery config - no genesis validators created");
    } else {
      const auto& list = config.validator_discovery->bootstrap_validators;
      VLOG_INFO(kAccountsTarget, "   Found {} bootstrap validators in config", list.size());
      for (const auto& entry : list) {
        auto outcome = co_await register_bootstrap_validator(db, entry.id, entry.stake, *manager);
        if (outcome) {
          VLOG_INFO(kAccountsTarget, "   Created Quellon accounts for {} (stake: {})", accounts_short(entry.id),
                    entry.stake);
        } else {
          VLOG_WARN(kAccountsTarget, "   Failed to create accounts for {}: {}", accounts_short(entry.id),
                    outcome.error());
        }
      }
      VLOG_INFO(kAccountsTarget, "[GENESIS] Bootstrap validator registration complete");
    }
  }
  VLOG_INFO(kAccountsTarget, "[GENESIS] Refreshing ValidatorSetManager from Quellon accounts...");
  co_return manager;
}

std::vector<GenesisValidatorEntry> genesis_validator_table() {
  std::vector<GenesisValidatorEntry> table;
  for (const auto& entry : netparams::built_in_network().stake_table) {
    table.push_back(GenesisValidatorEntry{std::string(entry.pubkey), entry.stake});
  }
  return table;
}

std::unordered_set<std::string> static_validator_allowlist() {
  std::unordered_set<std::string> allowlist;
  for (const auto& entry : netparams::built_in_network().stake_table) allowlist.emplace(entry.pubkey);
  return allowlist;
}

runtime::Task<std::size_t> create_genesis_validator_accounts(const quellon::QuellonValidatorManager& manager,
                                                             ValidatorAccountFlags flags) {
  if (!(flags.validator_runtime && flags.fresh_init)) {
    VLOG_INFO(kAccountsTarget, "[GENESIS BOOTSTRAP] Skipping local mutation (fresh_init={}, validator_runtime={})",
              flags.fresh_init, flags.validator_runtime);
    co_return 0;
  }
  VLOG_INFO(kAccountsTarget, "[GENESIS BOOTSTRAP] Creating Quellon accounts for genesis validators...");
  const auto manifest = genesis::embedded_genesis_manifest();
  const genesis::VoteAccountIndex vote_index = genesis::build_vote_account_index(manifest->accounts);
  std::size_t created = 0;
  for (const auto& entry : genesis_validator_table()) {
    const std::string vote_name = "vote_" + entry.pubkey;
    const std::string stake_name = "stake_" + entry.pubkey;
    const auto* genesis_vote = accounts_manifest_account(*manifest, vote_name, genesis::kAccountTypeVote);
    const auto* genesis_stake = accounts_manifest_account(*manifest, stake_name, genesis::kAccountTypeStake);

    Status vote;
    if (genesis_vote != nullptr) {
      auto row = quellon::new_vote_program_account(vote_name, genesis::genesis_vote_state(*genesis_vote),
                                                   genesis_vote->balance);
      auto job = [db = manager.db, row = std::move(row)]() -> Status {
        if (!row) return Err(fmt::format("Failed to serialize account: {}", row.error().message));
        return accounts_put_program_account(*db, storage::VOTE_ACCOUNTS_CF, *row);
      };
      vote = co_await runtime::run_blocking(std::move(job));
    } else {
      vote = co_await manager.store_vote_account(vote_name, entry.pubkey, entry.pubkey, entry.pubkey, 0);
    }
    if (vote) {
      VLOG_INFO(kAccountsTarget, "   Created vote account for {}", accounts_short(entry.pubkey));
    } else {
      VLOG_DEBUG(kAccountsTarget, "   Vote account creation: {}", vote.error());
    }

    Status stake;
    std::uint64_t amount = entry.stake;
    const auto genesis_voter = vote_index.find(entry.pubkey);
    if (genesis_stake != nullptr && genesis_voter != vote_index.end()) {
      amount = genesis_stake->balance;
      auto row = quellon::new_stake_program_account(stake_name,
                                                    genesis::genesis_stake_state(*genesis_stake, genesis_voter->second),
                                                    genesis_stake->balance + genesis::kStakeRentReserve);
      auto job = [db = manager.db, row = std::move(row)]() -> Status {
        if (!row) return Err(fmt::format("Failed to serialize account: {}", row.error().message));
        return accounts_put_program_account(*db, storage::STAKE_ACCOUNTS_CF, *row);
      };
      stake = co_await runtime::run_blocking(std::move(job));
    } else {
      stake = co_await manager.store_stake_account(stake_name, vote_name, entry.pubkey, entry.pubkey, entry.stake, 0);
    }
    if (stake) {
      VLOG_INFO(kAccountsTarget, "   Created stake account {} tessel for {}", amount, accounts_short(entry.pubkey));
      ++created;
    } else {
      VLOG_DEBUG(kAccountsTarget, "   Stake account creation: {}", stake.error());
    }
  }
  if (created < 1) {
    VLOG_INFO(kAccountsTarget, "[GENESIS BOOTSTRAP] Genesis validators already bootstrapped");
  } else {
    VLOG_INFO(kAccountsTarget, "[GENESIS BOOTSTRAP] Created Quellon accounts for {} genesis validators", created);
  }
  co_return created;
}

runtime::Task<Result<std::size_t>> migrate_validator_accounts(const quellon::QuellonValidatorManager&) {
  co_return std::size_t{0};
}

runtime::Task<void> run_account_migration(const quellon::QuellonValidatorManager& manager,
                                          ValidatorAccountFlags flags) {
  VLOG_INFO(kAccountsTarget, "[QUELLON] Computing validator set from on-chain stake accounts...");
  VLOG_INFO(kAccountsTarget, "   (This replaces the old gossip-based validator management)");
  if (!(flags.validator_runtime && flags.fresh_init)) {
    VLOG_INFO(kAccountsTarget, "[QUELLON MIGRATION] Skipping automatic account creation (fresh_init={}, validator_runtime={})",
              flags.fresh_init, flags.validator_runtime);
    co_return;
  }
  VLOG_INFO(kAccountsTarget, "[QUELLON MIGRATION] Creating accounts for pre-existing validators...");
  auto migrated = co_await migrate_validator_accounts(manager);
  if (!migrated) {
    VLOG_WARN(kAccountsTarget, "[QUELLON MIGRATION] Migration failed: {}", migrated.error());
  } else if (*migrated > 0) {
    VLOG_INFO(kAccountsTarget, "[QUELLON MIGRATION] Created accounts for {} validators", *migrated);
  } else {
    VLOG_INFO(kAccountsTarget, "[QUELLON MIGRATION] No migration needed (all validators have accounts)");
  }
}

runtime::Task<Result<PurgeCounts>> purge_disallowed_accounts(const quellon::QuellonValidatorManager& manager,
                                                             std::unordered_set<std::string> allowlist) {
  auto job = [db = manager.db, allowlist = std::move(allowlist)]() -> Result<PurgeCounts> {
    auto votes = accounts_purge_pass(*db, storage::VOTE_ACCOUNTS_CF, "vote_", "Vote CF not found", allowlist);
    if (!votes) return Err(std::move(votes).error());
    auto stakes = accounts_purge_pass(*db, storage::STAKE_ACCOUNTS_CF, "stake_", "Stake CF not found", allowlist);
    if (!stakes) return Err(std::move(stakes).error());
    return PurgeCounts{*votes, *stakes};
  };
  co_return co_await runtime::run_blocking(std::move(job));
}

bool allowlist_purge_wanted(const node::NodeConfig& config, bool validator_runtime) {
  if (!validator_runtime) return false;
  if (!config.validator_discovery || config.validator_discovery->allow_dynamic_validators) return false;
  return util::flag_not_one("ALLOW_PERMISSIONLESS_VALIDATORS");
}

runtime::Task<void> run_allowlist_purge(const quellon::QuellonValidatorManager& manager,
                                        const node::NodeConfig& config, bool validator_runtime) {
  if (!allowlist_purge_wanted(config, validator_runtime)) {
    VLOG_INFO(kAccountsTarget, "[QUELLON PURGE] Skipped for fullnode/recovery or permissionless mode");
    co_return;
  }
  auto purged = co_await purge_disallowed_accounts(manager, static_validator_allowlist());
  if (!purged) {
    VLOG_WARN(kAccountsTarget, "[QUELLON PURGE] Failed to purge disallowed accounts: {}", purged.error());
  } else if (purged->vote_accounts == 0 && purged->stake_accounts == 0) {
    VLOG_INFO(kAccountsTarget, "[QUELLON PURGE] No disallowed accounts found (static-only clean)");
  } else {
    VLOG_WARN(kAccountsTarget, "[QUELLON PURGE] Removed {} vote and {} stake accounts not in static allowlist",
              purged->vote_accounts, purged->stake_accounts);
  }
}

runtime::Task<void> log_initial_validator_set(const quellon::QuellonValidatorManager& manager) {
  auto computed = co_await manager.compute_validator_set(0);
  if (computed) {
    VLOG_INFO(kAccountsTarget, "[QUELLON] Computed {} active validators from stake accounts", computed->size());
    VLOG_INFO(kAccountsTarget, "   Active Validator Set (sorted by stake):");
    std::size_t n = 0;
    for (const auto& v : *computed) {
      VLOG_INFO(kAccountsTarget, "      {}. {} - {:>15} tessel active stake (commission: {}%)", ++n, v.identity,
                v.stake, v.commission);
    }
    VLOG_INFO(kAccountsTarget, "   Validator set is COMPUTED from accounts, not stored separately");
    VLOG_INFO(kAccountsTarget, "   Gossip is only for network discovery, not validator management");
  } else {
    VLOG_WARN(kAccountsTarget, "[QUELLON] Failed to compute initial validator set: {}", computed.error());
    VLOG_WARN(kAccountsTarget, "   Will retry at next epoch boundary");
  }
  VLOG_INFO(kAccountsTarget, "{}", kQuellonBanner);
  VLOG_INFO(kAccountsTarget, "[QUELLON] Quellon-style validator system initialized");
  VLOG_INFO(kAccountsTarget, "   - Vote accounts track consensus participation");
  VLOG_INFO(kAccountsTarget, "   - Stake accounts track delegations with warmup/cooldown");
  VLOG_INFO(kAccountsTarget, "   - Validator set computed from accounts (not stored)");
  VLOG_INFO(kAccountsTarget, "   - Drops prevented by gradual stake deactivation (~5 epochs)");
  VLOG_INFO(kAccountsTarget, "{}", kQuellonBanner);
}

runtime::Task<std::shared_ptr<quellon::QuellonValidatorManager>> assemble_quellon_accounts(
    std::shared_ptr<storage::Store> db, const node::NodeConfig& config, ValidatorAccountFlags flags) {
  auto manager = co_await register_bootstrap_validators(std::move(db), config, flags);
  co_await create_genesis_validator_accounts(*manager, flags);
  co_await run_account_migration(*manager, flags);
  co_await run_allowlist_purge(*manager, config, flags.validator_runtime);
  co_await log_initial_validator_set(*manager);
  co_return manager;
}

}  // namespace velta::startup
