#include "quellon/quellon_validator_manager.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "runtime/blocking_pool.hpp"
#include "storage/schema.hpp"
#include "storage/store.hpp"
#include "util/log.hpp"
#include "util/saturating.hpp"
#include "util/utf8.hpp"

namespace velta::quellon {

namespace {

constexpr std::string_view kQuellonLogTarget = "velta_blockchain::vornic";

// The key as text, each ill-formed UTF-8 byte replaced by U+FFFD.
std::string quellon_key_text(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size();) {
    const std::size_t len = static_cast<unsigned char>(key[i]) < 0x80 ? 1 : util::utf8_sequence_length(key, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(key.substr(i, len));
      i += len;
    }
  }
  return out;
}

Status quellon_put(const storage::Store& db_ref, std::string_view cf_name, std::string_view missing,
                   std::string_view failed, const std::string& key, const codec::CompactResult<ProgramAccount>& account) {
  auto cf = db_ref.cf(cf_name);
  if (cf == nullptr) return Err(std::string(missing));
  if (!account) return Err(fmt::format("Failed to serialize account: {}", account.error().message));
  auto bytes = codec::compact_encode(*account);
  if (!bytes) return Err(fmt::format("Failed to serialize account: {}", bytes.error().message));
  if (auto put = const_cast<storage::Store&>(db_ref).put(cf, key, *bytes); !put) {
    return Err(fmt::format("{}: {}", failed, put.error()));
  }
  return {};
}

Result<std::unordered_map<std::string, ProgramAccount>> quellon_load(const storage::Store& db_ref,
                                                                     std::string_view cf_name,
                                                                     std::string_view missing,
                                                                     std::string_view kind) {
  auto cf = db_ref.cf(cf_name);
  if (cf == nullptr) return Err(std::string(missing));
  std::unordered_map<std::string, ProgramAccount> out;
  auto cursor = db_ref.cursor(cf);
  for (cursor.seek_to_first(); cursor.valid(); cursor.next()) {
    auto account = codec::compact_decode<ProgramAccount>(cursor.value());
    if (!account) return Err(fmt::format("Failed to deserialize {} account: {}", kind, account.error().message));
    out.insert_or_assign(quellon_key_text(cursor.key_text()), std::move(*account));
  }
  if (auto status = cursor.status(); !status) return Err(fmt::format("Iterator error: {}", status.error()));
  return out;
}

}  // namespace

QuellonValidatorManager::QuellonValidatorManager(std::shared_ptr<storage::Store> db_handle)
    : db(std::move(db_handle)), cache(std::make_shared<runtime::RwLock<ValidatorCache>>()) {}

runtime::Task<Result<bool>> QuellonValidatorManager::account_exists(std::string cf_name, std::string key) const {
  auto job = [db = db, cf_name = std::move(cf_name), key = std::move(key)]() -> Result<bool> {
    auto cf = db->cf(cf_name);
    if (cf == nullptr) return Err(fmt::format("Column family {} not found", cf_name));
    auto value = db->get(cf, key);
    if (!value) return Err(fmt::format("DB error: {}", value.error()));
    return value->has_value();
  };
  co_return co_await runtime::run_blocking(std::move(job));
}

runtime::Task<Status> QuellonValidatorManager::store_vote_account(std::string key, std::string node_pubkey,
                                                                  std::string authorized_voter,
                                                                  std::string authorized_withdrawer,
                                                                  std::uint8_t commission) const {
  VoteAccount account;
  account.node_pubkey = node_pubkey;
  account.authorized_voter = std::move(authorized_voter);
  account.authorized_withdrawer = std::move(authorized_withdrawer);
  account.commission = commission;
  auto job = [db = db, key, account = std::move(account)]() -> Status {
    return quellon_put(*db, storage::VOTE_ACCOUNTS_CF, "Vote accounts CF not found", "Failed to store vote account",
                       key, new_vote_program_account(key, account, kVoteAccountBalance));
  };
  auto stored = co_await runtime::run_blocking(std::move(job));
  if (stored) VLOG_INFO(kQuellonLogTarget, "Created vote account {} for validator {}", key, node_pubkey);
  co_return stored;
}

runtime::Task<Status> QuellonValidatorManager::store_stake_account(std::string key, std::string voter,
                                                                   std::string staker, std::string withdrawer,
                                                                   std::uint64_t stake,
                                                                   std::uint64_t activation_epoch) const {
  StakeAccount account;
  account.delegation = new_delegation(voter, stake, activation_epoch);
  account.reserve = kStakeAccountReserve;
  account.staker = std::move(staker);
  account.withdrawer = std::move(withdrawer);
  const std::uint64_t balance = stake + kStakeAccountReserve;
  auto job = [db = db, key, account = std::move(account), balance]() -> Status {
    return quellon_put(*db, storage::STAKE_ACCOUNTS_CF, "Stake accounts CF not found", "Failed to store stake account",
                       key, new_stake_program_account(key, account, balance));
  };
  auto stored = co_await runtime::run_blocking(std::move(job));
  if (stored) {
    VLOG_INFO(kQuellonLogTarget, "Created stake account {} with {} tessel delegated to {}", key, stake, voter);
  }
  co_return stored;
}

runtime::Task<Result<std::unordered_map<std::string, ProgramAccount>>> QuellonValidatorManager::load_vote_accounts()
    const {
  auto job = [db = db] { return quellon_load(*db, storage::VOTE_ACCOUNTS_CF, "Vote accounts CF not found", "vote"); };
  co_return co_await runtime::run_blocking(std::move(job));
}

runtime::Task<Result<std::unordered_map<std::string, ProgramAccount>>> QuellonValidatorManager::load_stake_accounts()
    const {
  auto job = [db = db] { return quellon_load(*db, storage::STAKE_ACCOUNTS_CF, "Stake accounts CF not found", "stake"); };
  co_return co_await runtime::run_blocking(std::move(job));
}

std::uint64_t effective_delegated_stake(const Delegation& delegation, std::uint64_t epoch) {
  if (epoch < delegation.activation_epoch || epoch >= delegation.deactivation_epoch) return 0;
  if (delegation.activation_epoch == 0) return delegation.stake;
  const double rate = delegation.warmup_cooldown_rate > 0 ? delegation.warmup_cooldown_rate : 1.0;
  const double fraction = rate * static_cast<double>(epoch - delegation.activation_epoch);
  if (fraction >= 1.0) return delegation.stake;
  const double product = fraction * static_cast<double>(delegation.stake);
  if (!(product > 0)) return 0;  // negative or NaN
  if (product >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(product);
}

runtime::Task<Result<std::vector<QuellonValidator>>> QuellonValidatorManager::compute_validator_set(
    std::uint64_t epoch) const {
  {
    auto cached = co_await cache->read();
    if (cached->epoch == epoch && util::monotonic_now() - cached->last_updated < kValidatorSetCacheTtl) {
      co_return cached->validators;
    }
  }
  VLOG_INFO(kQuellonLogTarget, "🔄 Computing validator set for epoch {}...", epoch);
  auto votes = co_await load_vote_accounts();
  if (!votes) co_return Err(std::move(votes).error());
  VLOG_INFO(kQuellonLogTarget, "   Found {} vote accounts", votes->size());
  auto stakes = co_await load_stake_accounts();
  if (!stakes) co_return Err(std::move(stakes).error());
  VLOG_INFO(kQuellonLogTarget, "   Found {} stake accounts", stakes->size());

  std::unordered_map<std::string, std::uint64_t> stake_by_voter;
  for (const auto& [key, account] : *stakes) {
    auto state = stake_account_of(account);
    if (!state) co_return Err(fmt::format("Failed to decode stake account {}: {}", key, state.error().message));
    if (!state->delegation) continue;
    const std::uint64_t effective = effective_delegated_stake(*state->delegation, epoch);
    if (effective == 0) continue;
    auto& sum = stake_by_voter[state->delegation->voter];
    sum = util::saturating_add(sum, effective);
  }

  std::vector<QuellonValidator> validators;
  for (const auto& [key, account] : *votes) {
    auto state = vote_account_of(account);
    if (!state) co_return Err(fmt::format("Failed to decode vote account {}: {}", key, state.error().message));
    auto stake = stake_by_voter.find(key);
    if (stake == stake_by_voter.end() || stake->second == 0) continue;
    QuellonValidator v;
    v.identity = state->node_pubkey;
    v.vote_account = key;
    v.stake = stake->second;
    v.is_online = true;
    v.commission = state->commission;
    v.credits = state->credits;
    v.root_slot = state->root_slot;
    v.last_timestamp = state->last_timestamp;
    validators.push_back(std::move(v));
  }
  // Equal stakes are ordered by identity (then vote account) so every node lists them alike.
  std::sort(validators.begin(), validators.end(), [](const QuellonValidator& a, const QuellonValidator& b) {
    if (a.stake != b.stake) return a.stake > b.stake;
    if (a.identity != b.identity) return a.identity < b.identity;
    return a.vote_account < b.vote_account;
  });
  std::uint64_t total = 0;
  for (const auto& v : validators) total = util::saturating_add(total, v.stake);
  VLOG_INFO(kQuellonLogTarget, "✅ Computed {} validators with total stake: {}", validators.size(), total);

  auto guard = co_await cache->write();
  guard->validators = validators;
  guard->epoch = epoch;
  guard->total_stake = total;
  guard->last_updated = util::monotonic_now();
  co_return validators;
}

}  // namespace velta::quellon
