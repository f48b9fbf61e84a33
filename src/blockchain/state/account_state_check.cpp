#include "blockchain/state/account_state_check.hpp"

#include <fmt/format.h>

#include "blockchain/log_target.hpp"
#include "blockchain/state/chain_helpers.hpp"
#include "blockchain/state/state_flags.hpp"
#include "storage/keys.hpp"
#include "storage/ledger_reads.hpp"
#include "storage/schema.hpp"
#include "util/env.hpp"
#include "util/log.hpp"

namespace velta::blockchain {
namespace {

constexpr const char* kAccountReplayUnavailable =
    "block execution for the startup account replay is not available in this build";

}  // namespace

HashTextSet& APPLIED_TX_HASHES() {
  static HashTextSet set(64);
  return set;
}

HashTextSet& BURN_ACCOUNTED_BLOCKS() {
  static HashTextSet set(64);
  return set;
}

void stage_account_commit_marker(const storage::Store& db, storage::WriteBatch& batch, std::uint64_t slot,
                                 std::uint64_t index, std::string_view hash) {
  storage::ColumnFamily meta = db.cf(storage::META_CF);
  if (meta == nullptr) return;
  batch.put(meta, storage::META_ACCOUNTS_COMMITTED_SLOT, storage::be8(slot));
  batch.put(meta, storage::META_ACCOUNTS_COMMITTED_INDEX, storage::be8(index));
  batch.put(meta, storage::META_ACCOUNTS_COMMITTED_HASH, hash);
}

Status persist_account_commit_marker(const storage::Database& db, std::uint64_t slot, std::uint64_t index,
                                     std::string_view hash) {
  storage::WriteBatch batch;
  stage_account_commit_marker(db.db(), batch, slot, index, hash);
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

runtime::Task<Status> check_startup_account_state(const LedgerFacts& facts,
                                                  std::shared_ptr<const storage::Database> db) {
  if (!startup_account_rebuild_enabled() || facts.blocks.empty()) co_return Status{};
  const StoredBlockFacts& tip = facts.blocks.back();
  std::optional<std::uint64_t> marker = storage::read_accounts_committed_slot(*db);
  if (marker && *marker >= tip.slot) {
    mark_account_state_trusted("durable account marker covers ledger tip");
    co_return Status{};
  }
  const std::uint64_t tx_blocks = facts.tx_blocks();
  if (tx_blocks == 0) co_return persist_account_commit_marker(*db, tip.slot, tip.index, facts.tip_hash);

  if (marker) {
    const std::uint64_t pending = facts.pending_beyond(*marker);
    if (pending == 0) co_return persist_account_commit_marker(*db, tip.slot, tip.index, facts.tip_hash);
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
    // Incremental replay: block execution is not wired into the replay yet, so the first block
    // that needs its account effects re-executed fails the phase; nothing is written or pushed.
    mark_account_state_untrusted("startup incremental account replay in progress");
    VLOG_WARN(kChainLogTarget,
              "[ACCOUNT-REPLAY] Account-state marker at slot {}; replaying account effects through tip slot {} because "
              "VELTA_STARTUP_ACCOUNT_INCREMENTAL_REPLAY is enabled.",
              *marker, tip.slot);
    APPLIED_TX_HASHES().clear();
    for (const auto& b : facts.blocks) {
      if (b.index != 0 && b.tx_block && b.slot > *marker) {
        co_return Err(fmt::format("startup account replay failed at block {} slot {}: {}", b.index, b.slot,
                                  kAccountReplayUnavailable));
      }
    }
    co_return persist_account_commit_marker(*db, tip.slot, tip.index, facts.tip_hash);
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
