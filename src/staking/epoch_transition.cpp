#include "staking/epoch_transition.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include <fmt/core.h>

#include "account/account_loader.hpp"
#include "runtime/blocking_pool.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "util/base58.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "util/u128.hpp"
#include "util/utf8.hpp"

namespace velta::staking {
namespace {

struct EpochCredit {
  std::string delegator;  // base58
  std::uint64_t amount = 0;
};

// Stake changes of one phase, not yet written, and the credits they release.
struct EpochPhase {
  storage::WriteBatch batch;
  std::vector<EpochCredit> credits;
  std::size_t validator_deltas = 0;
};

struct QueuedAmount {
  std::string key;
  std::uint64_t amount = 0;
};

// The queue epoch of a "q_act:" / "q_deact:" key: the text after the prefix up to the next
// colon, an unsigned decimal (one leading "+" allowed).
std::optional<std::uint64_t> queue_epoch(std::string_view rest) {
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return util::parse_unsigned_u64(rest.substr(0, colon));
}

// Steps 1 to 5: the queue entries due at `epoch` applied to their records, and the totals.
Result<EpochPhase> apply_queues(const StakingManager& manager, std::uint64_t epoch) {
  storage::Store& db = manager.db()->db();
  storage::ColumnFamily cf = db.cf(storage::STAKE_CF);
  if (!cf) return Err("STAKE_CF missing");

  std::vector<QueuedAmount> activations, deactivations;
  {
    storage::Cursor c = db.cursor(cf);
    for (c.seek_to_first(); c.valid(); c.next()) {
      const std::string_view key = c.key_text();
      if (!util::is_valid_utf8(key)) continue;
      std::vector<QueuedAmount>* list = nullptr;
      std::string_view rest;
      if (key.starts_with("q_act:")) {
        list = &activations;
        rest = key.substr(6);
      } else if (key.starts_with("q_deact:")) {
        list = &deactivations;
        rest = key.substr(8);
      } else {
        continue;
      }
      auto due = queue_epoch(rest);
      auto amount = read_stake_amount(c.value());
      if (!due || *due > epoch || !amount) continue;
      list->push_back(QueuedAmount{std::string(key), *amount});
    }
    if (auto st = c.status(); !st) return Err(std::move(st).error());
  }

  EpochPhase phase;
  std::map<std::string, DelegationRecord> changed;  // delegation key -> record as changed so far
  std::map<PublicKey, i128> deltas;
  auto record_of = [&](const PublicKey& d, const PublicKey& v, const std::string& queue_key, const char* missing,
                       const char* context) -> Result<std::pair<std::string, DelegationRecord*>> {
    std::string key = delegation_key(d, v);
    if (auto it = changed.find(key); it != changed.end()) return std::pair{key, &it->second};
    auto stored = db.get(cf, key);
    if (!stored) return Err(std::move(stored).error());
    if (!stored->has_value()) return Err(fmt::format("{} queue references missing delegation record: {}", missing, queue_key));
    auto loaded = load_delegation_record(**stored, d, v, context);
    if (!loaded) return Err(std::move(loaded).error());
    auto it = changed.emplace(key, *loaded).first;
    return std::pair{key, &it->second};
  };

  for (const QueuedAmount& q : activations) {
    auto pair = parse_queue_key(q.key);
    if (!pair) continue;
    auto rec = record_of(pair->first, pair->second, q.key, "activation", "epoch activation");
    if (!rec) return Err(std::move(rec).error());
    DelegationRecord& r = *rec->second;
    if (r.pending_activation < q.amount) {
      return Err(fmt::format("activation queue amount {} exceeds pending activation {} for {}", q.amount,
                             r.pending_activation, q.key));
    }
    r.pending_activation -= q.amount;
    r.active_amount = saturating_add(r.active_amount, q.amount);
    deltas[pair->second] += static_cast<i128>(q.amount);
    phase.batch.put(cf, rec->first, encode_delegation_record(r));
    phase.batch.del(cf, q.key);
  }
  for (const QueuedAmount& q : deactivations) {
    auto pair = parse_queue_key(q.key);
    if (!pair) continue;
    auto rec = record_of(pair->first, pair->second, q.key, "deactivation", "epoch deactivation");
    if (!rec) return Err(std::move(rec).error());
    DelegationRecord& r = *rec->second;
    if (r.pending_deactivation < q.amount || r.active_amount < q.amount) {
      return Err(fmt::format("deactivation queue amount {} exceeds delegation state for {}", q.amount, q.key));
    }
    phase.credits.push_back(EpochCredit{util::base58_encode(pair->first), saturating_add(q.amount, r.withdrawable)});
    r.active_amount -= q.amount;
    r.pending_deactivation -= q.amount;
    r.withdrawable = 0;
    deltas[pair->second] -= static_cast<i128>(q.amount);
    phase.batch.put(cf, rec->first, encode_delegation_record(r));
    phase.batch.del(cf, q.key);
  }

  for (const auto& [validator, delta] : deltas) {
    if (!crypto::ed25519_is_valid_point(validator)) {
      return Err(fmt::format("invalid validator key in epoch delta: {}", codec::kEd25519PointError));
    }
    const std::string key = validator_total_key(validator);
    auto stored = db.get(cf, key);
    if (!stored) return Err(std::move(stored).error());
    std::uint64_t total = 0;
    if (stored->has_value()) {
      auto parsed = read_stake_amount(**stored);
      if (!parsed) {
        return Err(fmt::format("corrupt validator total for {}: expected 8 bytes, got {}", util::base58_encode(validator),
                               (*stored)->size()));
      }
      total = *parsed;
    } else {
      total = manager.genesis_stake(validator).value_or(0);
    }
    const u128 moved = saturating_add_signed(u128{total}, delta);
    const std::uint64_t updated = moved > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(moved);
    phase.batch.put(cf, key, storage::le8(updated));
  }
  phase.validator_deltas = deltas.size();
  return phase;
}

// Step 7: every withdrawable amount, zeroed in the records and credited.
Result<EpochPhase> sweep_withdrawable(const StakingManager& manager) {
  storage::Store& db = manager.db()->db();
  storage::ColumnFamily cf = db.cf(storage::STAKE_CF);
  if (!cf) return Err("STAKE_CF missing");
  EpochPhase phase;
  storage::Cursor c = db.cursor(cf);
  for (c.seek_to_first(); c.valid(); c.next()) {
    const std::string_view key = c.key_text();
    if (!util::is_valid_utf8(key)) return Err("invalid stake key during withdrawable sweep: invalid utf-8 sequence");
    if (!key.starts_with("deleg:")) continue;
    const auto parts = split_stake_key(key);
    if (parts.size() != 3) return Err(fmt::format("invalid delegation key during withdrawable sweep: {}", key));
    PublicKey keys[2];
    for (int i = 0; i < 2; ++i) {
      const char* role = i == 0 ? "delegator" : "validator";
      auto bytes = util::base58_decode(parts[1 + i]);
      if (!bytes) return Err(fmt::format("invalid {} key during withdrawable sweep: {}", role, bytes.error()));
      if (bytes->size() != 32 || !crypto::ed25519_is_valid_point(*bytes)) {
        return Err(fmt::format("invalid {} public key during withdrawable sweep: {}", role,
                               bytes->size() != 32 ? codec::ed25519_key_length_error(bytes->size())
                                                   : std::string(codec::kEd25519PointError)));
      }
      std::copy(bytes->begin(), bytes->end(), keys[i].begin());
    }
    auto record = load_delegation_record(c.value(), keys[0], keys[1], "withdrawable sweep");
    if (!record) return Err(std::move(record).error());
    if (record->withdrawable == 0) continue;
    phase.credits.push_back(EpochCredit{util::base58_encode(keys[0]), record->withdrawable});
    record->withdrawable = 0;
    phase.batch.put(cf, key, encode_delegation_record(*record));
  }
  if (auto st = c.status(); !st) return Err(std::move(st).error());
  return phase;
}

// Writes the phase's batch with the credited accounts' records in it; on success the
// in-memory accounts, the balance cache and the dirty set follow.
runtime::Task<Status> commit_phase(const storage::DbWriterSender* writer, const StakingManager& manager,
                                   EpochPhase& phase) {
  std::map<std::string, u128> per_account;
  for (const EpochCredit& c : phase.credits) {
    if (c.amount > 0) per_account[c.delegator] = saturating_add(per_account[c.delegator], u128{c.amount});
  }
  account::DatabaseHandle db = manager.db();
  std::vector<std::pair<std::string, account::AccountEntry>> entries;
  for (const auto& [key, amount] : per_account) {
    auto entry = co_await account::load_account_data_checked(key, db);
    if (!entry) co_return Err(fmt::format("failed to load account {} for auto-return: {}", key, entry.error().to_string()));
    entries.emplace_back(key, std::move(*entry));
  }
  // Write locks in key order (the map's), held until the batch is acknowledged.
  std::vector<runtime::WriteGuard<account::AccountData>> guards;
  std::vector<account::AccountData> updated;
  storage::ColumnFamily accounts_cf = manager.db()->db().cf(storage::ACCOUNTS_CF);
  if (!entries.empty() && !accounts_cf) co_return Err(fmt::format("CF '{}' not found", storage::ACCOUNTS_CF));
  for (auto& [key, entry] : entries) {
    guards.push_back(co_await entry->write());
    account::AccountData next = *guards.back();
    next.balance = saturating_add(next.balance, per_account.at(key));
    auto encoded = codec::compact_encode(next);
    if (!encoded) co_return Err(fmt::format("failed to encode account {}: {}", key, encoded.error().message));
    phase.batch.put(accounts_cf, key, *encoded);
    updated.push_back(std::move(next));
  }

  if (writer != nullptr && writer->valid()) {
    auto [ack, reply] = storage::make_write_ack();
    storage::DbWriterCommand command = storage::ApplyBatchAck{std::move(phase.batch), std::move(ack)};
    if (auto sent = co_await writer->send_async(command); !sent) co_return Err("DB_WRITER channel closed");
    const storage::AckOutcome outcome = co_await reply.wait_async();
    if (!outcome.written()) co_return Err(fmt::format("epoch transition write failed: {}", outcome.error));
  } else {
    auto write = [db_handle = manager.db(), batch = std::make_shared<storage::WriteBatch>(std::move(phase.batch))] {
      return write_batch(db_handle->db(), *batch);
    };
    if (auto st = co_await runtime::run_blocking(std::move(write)); !st) co_return st;
  }

  for (std::size_t i = 0; i < guards.size(); ++i) *guards[i] = updated[i];
  guards.clear();
  {
    auto cache = co_await account::ACCOUNT_BALANCE_CACHE().write();
    for (std::size_t i = 0; i < entries.size(); ++i) cache->put(entries[i].first, updated[i].balance);
  }
  for (const auto& [key, entry] : entries) account::DIRTY_ACCOUNTS().mark(key);
  co_return Status{};
}

void log_auto_returns(const std::vector<EpochCredit>& credits, std::uint64_t epoch) {
  for (const EpochCredit& c : credits) {
    if (c.amount == 0) continue;
    VLOG_INFO(kStakingLogTarget, "\U0001F4B0 Auto-returned {} tessel to {} (epoch {} deactivation)", c.amount,
              c.delegator, epoch);
  }
}

}  // namespace

runtime::Task<Status> apply_epoch_transition(const StakingManager& manager, std::uint64_t epoch) {
  co_return co_await apply_epoch_transition_via(storage::DB_WRITER.get(), manager, epoch);
}

runtime::Task<Status> apply_epoch_transition_via(const storage::DbWriterSender* writer, const StakingManager& manager,
                                                 std::uint64_t epoch) {
  auto permit = std::make_shared<runtime::SemaphorePermit>(co_await staking_records_lock().acquire());
  StakingManager held = manager;

  auto collect = [held, permit, epoch] { return apply_queues(held, epoch); };
  auto queues = co_await runtime::run_blocking(std::move(collect));
  if (!queues) co_return Err(std::move(queues).error());
  if (auto st = co_await commit_phase(writer, held, *queues); !st) co_return st;
  log_auto_returns(queues->credits, epoch);

  auto sweep_job = [held, permit] { return sweep_withdrawable(held); };
  auto sweep = co_await runtime::run_blocking(std::move(sweep_job));
  if (!sweep) co_return Err(std::move(sweep).error());
  if (auto st = co_await commit_phase(writer, held, *sweep); !st) co_return st;
  log_auto_returns(sweep->credits, epoch);

  VLOG_INFO(kStakingLogTarget, "\U0001F504 Epoch {} transition applied ({} validator deltas, {} auto-returns)", epoch,
            queues->validator_deltas, queues->credits.size() + sweep->credits.size());
  co_return Status{};
}

}  // namespace velta::staking
