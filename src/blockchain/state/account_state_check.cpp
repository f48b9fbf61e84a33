#include "blockchain/state/account_state_check.hpp"

#include <fmt/format.h>

#include "account/account_caches.hpp"
#include "blockchain/log_target.hpp"
#include "storage/commit_records.hpp"
#include "blockchain/state/chain_helpers.hpp"
#include "blockchain/state/chain_insert.hpp"
#include "blockchain/state/state_flags.hpp"
#include "codec/compact.hpp"
#include "runtime/blocking_pool.hpp"
#include "storage/keys.hpp"
#include "storage/ledger_reads.hpp"
#include "storage/schema.hpp"
#include "util/env.hpp"
#include "util/log.hpp"

namespace velta::blockchain {
namespace {

constexpr const char* kAccountReplayUnavailable =
    "block execution for the startup account replay is not available in this build";

std::string account_replay_optional_slot(std::optional<std::uint64_t> slot) {
  return slot ? fmt::format("Some({})", *slot) : std::string("None");
}

// One block's account effects, its state delta and its marker in one batch, written and
// flushed. Blocking.
Status account_replay_write_block(const storage::Database& database, std::uint64_t index, std::uint64_t slot,
                                  const std::string& hash, const BlockApplyResult& applied, const Bytes& delta) {
  const storage::Store& db = database.db();
  storage::WriteBatch batch;
  storage::ColumnFamily accounts = db.cf(storage::ACCOUNTS_CF);
  if (accounts == nullptr) return Err(fmt::format("missing {} column family", storage::ACCOUNTS_CF));
  for (const auto& [key, data] : applied.accounts) {
    auto encoded = codec::compact_encode(data);
    if (!encoded) {
      return Err(fmt::format("failed to serialize replay account update for {}: {}", key, encoded.error().message));
    }
    batch.put(accounts, key, *encoded);
  }
  if (storage::ColumnFamily kv = db.cf(storage::CONTRACT_KV_CF); kv != nullptr) {
    for (const auto& update : applied.kv_updates) {
      if (update.value.empty()) {
        batch.del(kv, update.key);
      } else {
        batch.put(kv, update.key, update.value);
      }
    }
  }
  if (auto staged = storage::stage_contract_records(db, batch, applied.contract_deployments); !staged) return staged;
  // Blocks with EVM transactions are refused by execution, so a result carries no EVM changes
  // or logs to stage.
  if (auto staged = storage::write_state_delta(db, batch, index, delta); !staged) return staged;
  storage::write_commit_marker(batch, db, slot, index, hash);
  if (auto written = database.db().write(batch); !written) {
    return Err(fmt::format("failed to persist startup replay account batch: {}", written.error()));
  }
  if (auto flushed = flush_database_wal(database.db()); !flushed) {
    return Err(fmt::format("failed to flush startup replay account batch: {}", flushed.error()));
  }
  return {};
}

// persist_account_commit_marker on the blocking pool.
runtime::Task<Status> persist_account_commit_marker_on_pool(std::shared_ptr<const storage::Database> db,
                                                            std::uint64_t slot, std::uint64_t index, std::string hash) {
  auto persist = [db, slot, index, hash = std::move(hash)]() {
    return persist_account_commit_marker(*db, slot, index, hash);
  };
  co_return co_await runtime::run_blocking(std::move(persist));
}

// The caches follow the written accounts.
runtime::Task<void> account_replay_refresh_caches(const BlockApplyResult& applied) {
  auto cache = co_await account::ACCOUNT_BALANCE_CACHE().write();
  for (const auto& [key, data] : applied.accounts) {
    cache->put(key, data.balance);
    account::ACCOUNTS().insert(key, account::make_account_entry(data));
  }
}

// The chain's balance table and totals follow the written accounts; a block's burned amount
// is counted once.
void account_replay_update_totals(Blockchain& chain, const Block& block, const BlockApplyResult& applied) {
  for (const auto& [key, data] : applied.accounts) chain.balances[key] = data.balance;
  chain.total_fees = saturating_add(chain.total_fees, applied.total_fees);
  if (BURN_ACCOUNTED_BLOCKS().try_insert(block.hash, true)) {
    chain.burned_supply = saturating_add(chain.burned_supply, applied.burned_fees);
    chain.total_supply = saturating_sub(chain.total_supply, applied.burned_fees);
  }
}

// Executes the account effects of every transaction block beyond the marker again and writes
// them block by block; pushes every non-stub block into the chain.
runtime::Task<Status> replay_account_effects(const LedgerFacts& facts, std::shared_ptr<const storage::Database> db,
                                             const IncrementalReplayServices& replay, std::uint64_t marker) {
  const StoredBlockFacts& tip = facts.blocks.back();
  mark_account_state_untrusted("startup incremental account replay in progress");
  VLOG_WARN(kChainLogTarget,
            "[ACCOUNT-REPLAY] Account-state marker at slot {}; replaying account effects through tip slot {} because "
            "VELTA_STARTUP_ACCOUNT_INCREMENTAL_REPLAY is enabled.",
            marker, tip.slot);
  APPLIED_TX_HASHES().clear();
  const bool available = replay.chain && replay.load_block && replay.execute;
  if (available) {
    auto w = co_await replay.chain->write();
    reset_chain_for_replay(w);
  }

  std::optional<Block> previous;
  std::uint64_t replayed_blocks = 0;
  std::uint64_t replayed_txs = 0;
  std::uint64_t updated_accounts = 0;
  for (std::size_t row = 0; row < facts.blocks.size(); ++row) {
    const StoredBlockFacts& fact = facts.blocks[row];
    if (fact.snapshot_stub) continue;
    const bool apply = fact.index != 0 && fact.tx_block && fact.slot > marker;
    if (!available) {
      if (!apply) continue;
      co_return Err(fmt::format("startup account replay failed at block {} slot {}: {}", fact.index, fact.slot,
                                kAccountReplayUnavailable));
    }
    auto loaded = co_await replay.load_block(row);
    if (!loaded) co_return Err(std::move(loaded).error());
    Block block = std::move(*loaded);

    if (apply) {
      auto applied = co_await replay.execute(previous ? &*previous : nullptr, block);
      if (!applied) {
        co_return Err(fmt::format("startup account replay failed at block {} slot {}: {}", block.index, block.slot,
                                  applied.error().to_string()));
      }
      ++replayed_blocks;
      replayed_txs += applied->executed_tx_hashes.size();
      updated_accounts += applied->accounts.size();
      auto record = verify_apply_result_state_root(block, *applied);
      if (!record) co_return Err(std::move(record).error());
      auto delta = serialize_state_delta(*record);
      if (!delta) co_return Err(std::move(delta).error());
      // The job owns what it writes: a cancelled replay leaves it nothing dangling.
      auto result = std::make_shared<const BlockApplyResult>(std::move(*applied));
      auto write = [db, index = block.index, slot = block.slot, hash = block.hash, result, bytes = std::move(*delta)]() {
        return account_replay_write_block(*db, index, slot, hash, *result, bytes);
      };
      if (auto written = co_await runtime::run_blocking(std::move(write)); !written) co_return written;
      co_await account_replay_refresh_caches(*result);
      {
        auto w = co_await replay.chain->write();
        account_replay_update_totals(*w, block, *result);
      }
      for (const auto& hash : result->executed_tx_hashes) APPLIED_TX_HASHES().insert_or_assign(hash, true);
    }

    {
      auto w = co_await replay.chain->write();
      w->current_slot = std::max(w->current_slot, block.slot);
      push_block_unchecked(w, block);
      CACHED_CHAIN_HEIGHT.store(latest_block_index(w));
    }
    previous = std::move(block);
  }

  if (auto persisted = co_await persist_account_commit_marker_on_pool(db, tip.slot, tip.index, facts.tip_hash);
      !persisted) {
    co_return persisted;
  }
  VLOG_WARN(kChainLogTarget,
            "[ACCOUNT-REPLAY] Complete: marker {} -> slot {}, replayed_tx_blocks={}, replayed_txs={}, "
            "updated_accounts={}",
            account_replay_optional_slot(marker), tip.slot, replayed_blocks, replayed_txs, updated_accounts);
  co_return Status{};
}

}  // namespace

HashTextSet& APPLIED_TX_HASHES() {
  static HashTextSet set(64);
  return set;
}

HashTextSet& BURN_ACCOUNTED_BLOCKS() {
  static HashTextSet set(64);
  return set;
}

Status persist_account_commit_marker(const storage::Database& db, std::uint64_t slot, std::uint64_t index,
                                     std::string_view hash) {
  storage::WriteBatch batch;
  storage::write_commit_marker(batch, db.db(), slot, index, hash);
  if (auto written = db.db().write(batch); !written) {
    return Err(fmt::format("failed to persist account commit marker: {}", written.error()));
  }
  if (auto flushed = flush_database_wal(db.db()); !flushed) {
    return Err(fmt::format("failed to flush account commit marker: {}", flushed.error()));
  }
  mark_account_state_trusted("account commit marker persisted");
  return {};
}

bool startup_account_rebuild_enabled() {
  auto text = util::env_text("VELTA_STARTUP_ACCOUNT_REBUILD");
  if (!text) return true;
  std::string_view value = util::trim_white_space(*text);
  for (std::string_view off : {"0", "false", "no"}) {
    if (util::equals_ignore_ascii_case(value, off)) return false;
  }
  return true;
}

bool startup_incremental_replay_enabled() { return util::env_flag_enabled("VELTA_STARTUP_ACCOUNT_INCREMENTAL_REPLAY"); }

std::uint64_t startup_account_rebuild_max_blocks() {
  return util::env_unsigned<std::uint64_t>("VELTA_STARTUP_ACCOUNT_REBUILD_MAX_BLOCKS",
                                           DEFAULT_ACCOUNT_REBUILD_MAX_BLOCKS);
}

std::uint64_t LedgerFacts::tx_blocks() const {
  std::uint64_t n = 0;
  for (const auto& b : blocks) n += b.tx_block ? 1 : 0;
  return n;
}

std::uint64_t LedgerFacts::pending_beyond(std::uint64_t marker_slot) const {
  std::uint64_t n = 0;
  for (const auto& b : blocks) n += b.tx_block && b.slot > marker_slot ? 1 : 0;
  return n;
}

runtime::Task<Status> check_startup_account_state(const LedgerFacts& facts, std::shared_ptr<const storage::Database> db,
                                                  const IncrementalReplayServices& replay) {
  if (!startup_account_rebuild_enabled() || facts.blocks.empty()) co_return Status{};
  const StoredBlockFacts& tip = facts.blocks.back();
  std::optional<std::uint64_t> marker = storage::read_accounts_committed_slot(*db);
  if (marker && *marker >= tip.slot) {
    mark_account_state_trusted("durable account marker covers ledger tip");
    co_return Status{};
  }
  const std::uint64_t tx_blocks = facts.tx_blocks();
  if (tx_blocks == 0) co_return co_await persist_account_commit_marker_on_pool(db, tip.slot, tip.index, facts.tip_hash);

  if (marker) {
    const std::uint64_t pending = facts.pending_beyond(*marker);
    if (pending == 0) co_return co_await persist_account_commit_marker_on_pool(db, tip.slot, tip.index, facts.tip_hash);
    if (!startup_incremental_replay_enabled()) {
      VLOG_WARN(kChainLogTarget,
                "[ACCOUNT-REPLAY] Account-state marker at slot {} is behind tip slot {} with {} tx block(s) requiring "
                "account replay. Preserving ACCOUNTS_CF and requesting snapshot repair; set "
                "VELTA_STARTUP_ACCOUNT_INCREMENTAL_REPLAY=1 to opt into local replay.",
                *marker, tip.slot, pending);
      mark_account_state_untrusted("durable account marker behind ledger tip");
      divergence_escape_hatch("account-state marker behind tip; snapshot repair required");
      co_return Status{};
    }
    co_return co_await replay_account_effects(facts, db, replay, *marker);
  }

  const std::uint64_t limit = startup_account_rebuild_max_blocks();
  const std::uint64_t stored = facts.blocks.size();
  if (stored > limit) {
    divergence_escape_hatch(
        fmt::format("account-state marker missing and local ledger has {} blocks (limit {})", stored, limit));
    mark_account_state_untrusted("missing durable account-state marker on oversized local ledger");
    co_return Status{};
  }
  VLOG_WARN(kChainLogTarget,
            "[ACCOUNT-REPLAY] No durable account-state marker found for {} stored blocks ({} tx blocks). Preserving "
            "ACCOUNTS_CF and requesting snapshot repair instead of destructive genesis replay.",
            stored, tx_blocks);
  mark_account_state_untrusted("missing durable account-state marker");
  divergence_escape_hatch("account-state marker missing; snapshot repair required");
  co_return Status{};
}

}  // namespace velta::blockchain
