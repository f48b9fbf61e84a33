#include "blockchain/execution/block_execution.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <map>
#include <set>
#include <unordered_set>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "blockchain/block_limits.hpp"
#include "blockchain/execution/block_helpers.hpp"
#include "blockchain/execution/contract_apply.hpp"
#include "blockchain/execution/evm_block.hpp"
#include "blockchain/state/evm_preimages.hpp"
#include "blockchain/execution/sequential_apply.hpp"
#include "blockchain/execution/wavefront_execution.hpp"
#include "blockchain/log_target.hpp"
#include "storage/block_lookup.hpp"
#include "storage/schema.hpp"
#include "transaction/canonical.hpp"
#include "metrics/metrics.hpp"
#include "runtime/blocking_pool.hpp"
#include "util/clock.hpp"
#include "util/env.hpp"
#include "crypto/blake3.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"

namespace velta::blockchain {
namespace {

using transaction::TransactionType;

constexpr std::string_view kLumetShadowTarget = "lumet_shadow";
std::atomic<std::uint64_t> g_recovery_mode_refusals{0};

std::uint64_t block_exec_micros(util::MonotonicClock::time_point from, util::MonotonicClock::time_point to) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
  return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

std::string_view block_exec_prefix(std::string_view s, std::size_t n) { return s.substr(0, n); }

BlockchainError block_exec_invalid(std::string text) {
  return BlockchainError(BlockchainErrorKind::Validation, std::move(text));
}

bool block_exec_db_has_key(const storage::Database& db, std::string_view cf_name, std::string_view key) {
  auto cf = db.db().cf(cf_name);
  if (!cf) return false;
  auto value = db.db().get(cf, key);
  return value && value->has_value();
}

BlockchainStatus block_exec_check_leader(const Block& block, const BlockExecutionServices& services) {
  if (block.index == 0 || block.is_snapshot_stub) return {};
  const auto from_slot = published_leader_schedule_from_slot();
  if (!from_slot || block.slot < *from_slot) return {};
  std::optional<std::string> expected;
  if (services.activated_leader_for_slot) expected = services.activated_leader_for_slot(block.slot);
  if (!expected) expected = read_leader_schedule_entry(*services.database, block.slot);
  if (!expected) return Err(block_exec_invalid(fmt::format("missing activated leader schedule for slot {}", block.slot)));
  if (expected->empty()) {
    return Err(block_exec_invalid(fmt::format("empty activated leader schedule for slot {}", block.slot)));
  }
  if (*expected != block.leader_pubkey) {
    VLOG_ERROR(kChainLogTarget, "[SCHEDULE] Block #{} slot {}: expected leader {} got {} - rejecting", block.index,
               block.slot, block_exec_prefix(*expected, 8), block_exec_prefix(block.leader_pubkey, 8));
    return Err(block_exec_invalid(fmt::format("wrong leader for slot {}: schedule says {}, block claims {}", block.slot,
                                              *expected, block.leader_pubkey)));
  }
  return {};
}

Result<std::set<std::string>, BlockchainError> block_exec_replay_skip_set(const Block& block,
                                                                         const BlockExecutionServices& services,
                                                                         const std::vector<std::string>& tx_hashes) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(tx_hashes.size());
  for (const std::string& hash : tx_hashes) {
    if (!seen.insert(hash).second) {
      return Err(block_exec_invalid(fmt::format("duplicate tx {} appears twice within block {} (slot {})",
                                                block_exec_prefix(hash, 16), block.index, block.slot)));
    }
  }
  auto skip = collect_ancestor_duplicate_txs(
      *services.database, block, services.dedup_cache ? *services.dedup_cache : ANCESTOR_TX_CACHE(), tx_hashes);
  if (!skip) return Err(std::move(skip).error());
  if (!skip->empty()) {
    VLOG_WARN(kChainLogTarget,
              "[TX-DEDUP-ANCESTRY] Block {} (slot {}): {} of {} txs already included in ancestor chain -- skipping "
              "their execution",
              block.index, block.slot, skip->size(), block.transactions.size());
  }
  for (std::size_t i = 0; i < block.transactions.size(); ++i) {
    if (block.transactions[i].last_valid_slot != 0) continue;
    const std::string& hash = tx_hashes[i];
    if (skip->contains(hash)) continue;
    if (block_exec_db_has_key(*services.database, storage::CONFIRMED_TX_CF, hash) ||
        is_snapshot_permanent_tx(*services.database, hash)) {
      VLOG_WARN(kChainLogTarget, "[TX-DEDUP-LEGACY] Never-expiring duplicate TX {} in block {} -- skipping execution",
                block_exec_prefix(hash, 16), block.index);
      skip->insert(hash);
    }
  }
  return std::move(*skip);
}

Result<Hash32, BlockchainError> block_exec_parent_root(const Block& block, const BlockExecutionOptions& options,
                                                       const BlockExecutionServices& services, Bytes& decoded) {
  if (block.index == 0) {
    decoded.assign(32, 0);
    return Hash32{};
  }
  std::optional<Block> loaded;
  const Block* parent = options.parent;
  if (parent == nullptr) {
    loaded = storage::get_block_by_hash(*services.database, block.previous_hash);
    if (!loaded) {
      auto by_index = load_block_by_index(*services.database, block.index - 1);
      std::string failure;
      if (!by_index) {
        failure = by_index.error().to_string();
      } else if (!*by_index) {
        failure = "not found";
      } else {
        loaded = std::move(**by_index);
      }
      if (!loaded) {
        const std::string msg = fmt::format("Failed to load parent block #{} from DB: {}", block.index - 1, failure);
        VLOG_ERROR(kChainLogTarget, "calculate_state_root: {}", msg);
        return Err(BlockchainError(BlockchainErrorKind::Database, msg));
      }
    }
    if (loaded->hash != block.previous_hash) {
      const std::string msg = fmt::format("Parent hash mismatch while loading parent #{}: DB {} vs block previous {}",
                                          block.index - 1, loaded->hash, block.previous_hash);
      VLOG_WARN(kChainLogTarget, "calculate_state_root: {}", msg);
      return Err(block_exec_invalid(msg));
    }
    parent = &*loaded;
  }
  if (!parent->state_root) {
    VLOG_ERROR(kChainLogTarget, "calculate_state_root: Parent block #{} has NO state_root. Cannot compute next root.",
               block.index - 1);
    return Err(block_exec_invalid(fmt::format("Parent block #{} has missing state_root", block.index - 1)));
  }
  auto bytes = util::hex_decode(*parent->state_root);
  if (!bytes) return Err(block_exec_invalid("Invalid hex in parent state root: " + bytes.error()));
  decoded = std::move(*bytes);
  Hash32 root{};
  std::copy_n(decoded.begin(), std::min<std::size_t>(decoded.size(), 32), root.begin());
  return root;
}

void block_exec_forensics(const Block& block, const AccountDeltaMap& accounts, std::size_t kv_count,
                          const std::string& parent_hex, const Hash32& delta_hash) {
  VLOG_ERROR(kChainLogTarget,
             "[H-1-FORENSIC] block={} slot={} hash={} prev_hash={} leader={} txs={} parent_root={} delta_hash={} "
             "accounts_count={} kv_count={}",
             block.index, block.slot, block_exec_prefix(block.hash, 16), block_exec_prefix(block.previous_hash, 16),
             block_exec_prefix(block.leader_pubkey, 12), block.transactions.size(), parent_hex,
             util::hex_encode(delta_hash), accounts.size(), kv_count);
  std::size_t i = 0;
  for (const auto& [address, a] : accounts) {
    if (i == 20) break;
    VLOG_ERROR(kChainLogTarget, "[H-1-FORENSIC]   acc[{}] {} bal={} storage={}", i, address, u128_to_string(a.balance),
               a.storage ? fmt::format("Some(len={})", a.storage->size()) : std::string("None"));
    ++i;
  }
  if (accounts.size() >= 20) {
    VLOG_ERROR(kChainLogTarget, "[H-1-FORENSIC]   ... ({} more accounts)", accounts.size() - 20);
  }
  for (std::size_t t = 0; t < block.transactions.size() && t < 10; ++t) {
    const auto& tx = block.transactions[t];
    VLOG_ERROR(kChainLogTarget, "[H-1-FORENSIC]   tx[{}] hash={} from={} to={} amount={} fee={} type={}", t,
               transaction::canonical_tx_hash(tx), block_exec_prefix(tx.from, 12), block_exec_prefix(tx.to, 12),
               u128_to_string(tx.amount), tx.fee, transaction::to_string(tx.transaction_type));
  }
  if (block.transactions.size() >= 10) {
    VLOG_ERROR(kChainLogTarget, "[H-1-FORENSIC]   ... ({} more txs)", block.transactions.size() - 10);
  }
}

Result<BlockApplyResult, BlockchainError> finish_block(ExecutionContext& ctx, const Block& block,
                                                       const BlockExecutionOptions& options,
                                                       const BlockExecutionServices& services,
                                                       std::vector<std::string> tx_hex_hashes) {
  std::vector<Hash32> tx_hashes(tx_hex_hashes.size());
  // Canonical hashes are always 64 hex digits.
  for (std::size_t i = 0; i < tx_hex_hashes.size(); ++i) (void)util::hex_decode_into(tx_hex_hashes[i], tx_hashes[i]);
  const std::string tx_root = apply_result_tx_root(tx_hashes);
  VLOG_DEBUG(kChainLogTarget, "[STATE_ROOT_DEBUG] Block #{} slot {} - Computing state root with {} accounts, {} kv_updates",
             block.index, block.slot, ctx.accounts.size(), ctx.kv_updates.size());
  std::stable_sort(ctx.kv_updates.begin(), ctx.kv_updates.end(), [](const KvUpdate& a, const KvUpdate& b) {
    return std::lexicographical_compare(a.key.begin(), a.key.end(), b.key.begin(), b.key.end());
  });

  std::optional<Hash32> staking_digest;
  if (block.slot >= staking_atomic_activation_slot()) {
    auto digest = services.staking_state_digest(*services.database);
    if (!digest) return Err(std::move(digest).error());
    staking_digest = *digest;
  }
  auto delta_hash = encode_state_delta_records(ctx.accounts, ctx.kv_updates, ctx.staking_ops, ctx.contract_deployments,
                                               ctx.evm_changes, staking_digest);
  if (!delta_hash) return Err(block_exec_invalid("state root delta: " + delta_hash.error()));
  VLOG_DEBUG(kChainLogTarget, "[STATE_ROOT_DEBUG] Block #{} - Delta hash: {}", block.index, util::hex_encode(*delta_hash));

  Bytes parent_bytes;
  auto parent_root = block_exec_parent_root(block, options, services, parent_bytes);
  if (!parent_root) return Err(std::move(parent_root).error());
  // The root chains the parent bytes as decoded; their length is checked after the comparison.
  Bytes chained = parent_bytes;
  chained.insert(chained.end(), delta_hash->begin(), delta_hash->end());
  const std::string state_root = util::hex_encode(crypto::blake3(chained));
  const std::string parent_hex = util::hex_encode(parent_bytes);
  VLOG_DEBUG(kChainLogTarget, "STATE_ROOT_DEBUG: slot={} index={} hash={} accounts={} kv_deltas={} delta={}", block.slot,
             block.index, block_exec_prefix(block.hash, 8), ctx.accounts.size(), ctx.kv_updates.size(),
             util::hex_encode(*delta_hash));
  {
    std::size_t n = 0;
    for (const auto& [address, a] : ctx.accounts) {
      if (++n > 3) break;
      VLOG_DEBUG(kChainLogTarget, "  Account {}: {}... balance={} (storage excluded from hash)", n,
                 block_exec_prefix(address, 12), u128_to_string(a.balance));
    }
  }

  if (block.state_root && *block.state_root != state_root) {
    (void)state_root_hard_reject_notice();
    VLOG_ERROR(kChainLogTarget,
               "[H-1] Block #{} REJECTED: declared state_root={} does not match locally computed={} (slot={}). "
               "VELTA_STATE_ROOT_HARD_REJECT=1.",
               block.index, block_exec_prefix(*block.state_root, 12), block_exec_prefix(state_root, 12), block.slot);
    block_exec_forensics(block, ctx.accounts, ctx.kv_updates.size(), parent_hex, *delta_hash);
    return Err(block_exec_invalid(fmt::format("state root mismatch for block {} (slot {}): declared={}, computed={}",
                                              block.index, block.slot, *block.state_root, state_root)));
  }
  VLOG_DEBUG(kChainLogTarget, "StateRoot Calc: Block #{} | ParentRoot: {} | DeltaHash: {} | Final: {} | Touched: {}",
            block.index, parent_hex, util::hex_encode(*delta_hash), state_root, ctx.accounts.size());

  BlockApplyResult result;
  result.staking_undo = build_staking_undo(ctx.staking_ops);
  if (options.check_db_replay) {
    for (std::size_t i = 0; i < block.transactions.size(); ++i) {
      const std::string& hash = tx_hex_hashes[i];
      if (block.transactions[i].transaction_type != TransactionType::EvmContract && !ctx.skip.contains(hash)) {
        result.executed_tx_hashes.push_back(hash);
      }
    }
  }
  if (parent_bytes.size() != 32) return Err(block_exec_invalid("parent state root must be 32 bytes"));
  register_block_in_dedup_window(block, services.dedup_cache ? *services.dedup_cache : ANCESTOR_TX_CACHE(),
                                 std::move(tx_hashes));

  result.block_hash = block.hash;
  result.accounts = std::move(ctx.accounts);
  result.prior_accounts = std::move(ctx.prior_accounts);
  result.kv_updates = std::move(ctx.kv_updates);
  result.contract_deployments = std::move(ctx.contract_deployments);
  result.staking_ops = std::move(ctx.staking_ops);
  if (!ctx.evm_changes.empty()) {
    auto preimages = capture_evm_preimages(services.database->db(), ctx.evm_changes);
    if (!preimages) return Err(block_exec_invalid(preimages.error()));
    result.evm_undo = EvmUndo{std::move(preimages->nonce_preimages), std::move(preimages->account_preimages),
                              std::move(preimages->code_hash_preimages), std::move(preimages->storage_preimages)};
  }
  result.evm_changes = std::move(ctx.evm_changes);
  result.evm_logs = std::move(ctx.evm_logs);
  result.staking_digest = staking_digest;
  result.total_fees = ctx.total_fees;
  result.burned_fees = ctx.burned_fees;
  result.tx_root = tx_root;
  result.delta_hash = *delta_hash;
  result.parent_state_root = *parent_root;
  result.state_root = state_root;
  return result;
}


// Touched addresses: the from and to of every transaction, each once, in first-seen order.
std::vector<std::string> block_exec_touched_addresses(const Block& block) {
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  for (const auto& tx : block.transactions) {
    for (const std::string* address : {&tx.from, &tx.to}) {
      if (seen.insert(*address).second) out.push_back(*address);
    }
  }
  return out;
}

struct BlockExecLoads {
  std::vector<std::string> addresses;
  std::vector<std::optional<Result<AccountDelta, BlockchainError>>> loaded;
  std::atomic<std::size_t> next{0};
  AsyncAccountLoader loader;
};

runtime::Task<void> block_exec_load_worker(std::shared_ptr<BlockExecLoads> loads) {
  for (;;) {
    const std::size_t i = loads->next.fetch_add(1);
    if (i >= loads->addresses.size()) co_return;
    loads->loaded[i].emplace(co_await loads->loader(loads->addresses[i]));
  }
}

// Loads every address with at most kAccountLoadFanOut loads in flight; the first failure in
// address order is the answer once all loads have ended.
runtime::Task<Result<AccountDeltaMap, BlockchainError>> block_exec_load_accounts(std::vector<std::string> addresses,
                                                                                 AsyncAccountLoader loader) {
  auto loads = std::make_shared<BlockExecLoads>();
  loads->loaded.resize(addresses.size());
  loads->addresses = std::move(addresses);
  loads->loader = std::move(loader);
  const std::size_t workers = std::min(kAccountLoadFanOut, loads->addresses.size());
  if (workers > 0) {
    auto ex = co_await boost::asio::this_coro::executor;
    using SpawnOp = decltype(boost::asio::co_spawn(ex, block_exec_load_worker(loads), boost::asio::deferred));
    std::vector<SpawnOp> ops;
    ops.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) {
      ops.push_back(boost::asio::co_spawn(ex, block_exec_load_worker(loads), boost::asio::deferred));
    }
    auto [order, errors] = co_await boost::asio::experimental::make_parallel_group(std::move(ops))
                               .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
    for (const auto& error : errors) {
      if (error) std::rethrow_exception(error);
    }
  }
  AccountDeltaMap accounts;
  for (std::size_t i = 0; i < loads->addresses.size(); ++i) {
    auto& loaded = *loads->loaded[i];
    if (!loaded) co_return Err(std::move(loaded).error());
    accounts.emplace(loads->addresses[i], std::move(*loaded));
  }
  co_return accounts;
}

bool block_exec_has_contract_tx(const Block& block) {
  return std::any_of(block.transactions.begin(), block.transactions.end(), [](const transaction::Transaction& tx) {
    return tx.transaction_type == TransactionType::ContractDeploy ||
           tx.transaction_type == TransactionType::ContractCall;
  });
}

// Contract transactions run their task on `ex` while the applying thread (of the blocking pool)
// waits for it; the outcome is merged before the runner returns.
ContractTxRunner block_exec_contract_runner(boost::asio::any_io_executor ex, ExecutionContext& ctx,
                                            std::shared_ptr<contract::ContractStore> contracts,
                                            std::shared_ptr<storage::Store> db,
                                            std::shared_ptr<const std::map<std::uint64_t, std::string>> hashes) {
  auto env = std::make_shared<BlockContractEnvironment>(ctx, std::move(db), std::move(hashes));
  return [ex, env, contracts, &ctx](const transaction::Transaction& tx,
                                    std::uint64_t slot) -> Result<contract::ContractTxOutcome> {
    using Outcome = Result<contract::ContractTxOutcome>;
    auto done = std::make_shared<std::promise<Outcome>>();
    auto result = done->get_future();
    boost::asio::co_spawn(ex, contract::execute_contract_tx(tx, contracts, *env, slot),
                          [done](std::exception_ptr error, Outcome outcome) {
                            if (error) {
                              done->set_exception(error);
                            } else {
                              done->set_value(std::move(outcome));
                            }
                          });
    Outcome outcome = result.get();
    if (outcome) merge_contract_outcome(ctx, *env, *outcome, tx, slot);
    return outcome;
  };
}

// Phases from the confirmed-transaction index to the result; blocking.
Result<BlockApplyResult, BlockchainError> block_exec_from_checks(ExecutionContext& ctx, const Block& block,
                                                                 const BlockExecutionOptions& options,
                                                                 const BlockExecutionServices& services,
                                                                 util::MonotonicClock::time_point start,
                                                                 util::MonotonicClock::time_point loaded_mark,
                                                                 boost::asio::any_io_executor ex,
                                                                 std::shared_ptr<const std::map<std::uint64_t, std::string>>
                                                                     window_hashes) {
  if (!services.database->db().has_cf(storage::CONFIRMED_TX_CF)) {
    VLOG_ERROR(kChainLogTarget, "CONFIRMED_TX_CF column family missing from RocksDB \u2014 database may be corrupted");
    return Err(BlockchainError(BlockchainErrorKind::Storage, "CONFIRMED_TX_CF column family missing"));
  }

  for (const auto& tx : block.transactions) {
    if (options.pre_verified) {
      if (tx.last_valid_slot != 0 && tx.last_valid_slot < block.slot) {
        return Err(block_exec_invalid(fmt::format("Transaction expired: slot {} > {}", block.slot, tx.last_valid_slot)));
      }
    } else if (auto r = services.verify_transaction(tx, block.slot); !r) {
      VLOG_ERROR(kChainLogTarget, "Validation failed in block {}: {}", block.index, r.error().to_string());
      return Err(std::move(r).error());
    }
  }

  if (auto r = block_exec_check_leader(block, services); !r) return Err(std::move(r).error());

  std::vector<std::string> tx_hashes = canonical_tx_hashes(block);
  if (options.check_db_replay) {
    auto skip = block_exec_replay_skip_set(block, services, tx_hashes);
    if (!skip) return Err(std::move(skip).error());
    ctx.skip = std::move(*skip);
  }

  if (evm_active_at(block.slot)) {
    if (auto r = check_evm_nonce(block.transactions, ctx.skip, services.database->db()); !r) {
      return Err(block_exec_invalid(fmt::format("{} (block {}, slot {})", r.error(), block.index, block.slot)));
    }
  }

  const auto checked_mark = util::monotonic_now();
  ctx.prior_accounts = ctx.accounts;
  std::shared_ptr<LumetPipeline> scheduler = services.scheduler ? services.scheduler : tarsel_scheduler_handle();
  if (scheduler && tarsel_gate_allows(options)) {
    WavefrontExecutors executors;
    executors.run_async = make_async_wavefront_runner(ex, ctx, block, tx_hashes, services.contracts,
                                                      services.database->db_handle(), std::move(window_hashes));
    if (auto r = apply_block_in_wavefronts(ctx, block, *scheduler, tx_hashes, executors); !r) {
      return Err(std::move(r).error());
    }
  } else if (auto r = apply_block_sequentially(ctx, block, tx_hashes); !r) {
    return Err(std::move(r).error());
  }
  run_block_evm(ctx, block, services.database->db_handle(), tx_hashes);
  const auto executed_mark = util::monotonic_now();
  auto result = finish_block(ctx, block, options, services, std::move(tx_hashes));
  if (result && !block.transactions.empty()) {
    const auto end = util::monotonic_now();
    auto& cells = metrics::metric_cells();
    cells.block_apply_last_index.store(block.index);
    cells.block_apply_last_transactions.store(block.transactions.size());
    cells.block_apply_state_load_microseconds.store(block_exec_micros(start, loaded_mark));
    cells.block_apply_validation_microseconds.store(block_exec_micros(loaded_mark, checked_mark));
    cells.block_apply_execution_microseconds.store(block_exec_micros(checked_mark, executed_mark));
    cells.block_apply_root_microseconds.store(block_exec_micros(executed_mark, end));
    cells.block_apply_total_microseconds.store(block_exec_micros(start, end));
  }
  return result;
}

// What the blocking parts of one execution share; owned jointly with the pool jobs, so a
// cancelled caller leaves nothing dangling.
struct BlockExecCall {
  Block block;
  std::shared_ptr<const std::map<std::uint64_t, std::string>> window_hashes;
  std::optional<Block> parent;
  BlockExecutionOptions options;
  BlockExecutionServices services;
  ExecutionContext ctx;
};

}  // namespace

// The on-demand loads of application (the leader's account) run on the blocking pool: each
// runs the loader on `ex` and waits for it. Never call it on one of `ex`'s own threads.
AccountLoader block_exec_blocking_loader(boost::asio::any_io_executor ex, AsyncAccountLoader loader) {
  return [ex, loader](const std::string& address) -> Result<AccountDelta, BlockchainError> {
    auto done = std::make_shared<std::promise<Result<AccountDelta, BlockchainError>>>();
    auto result = done->get_future();
    boost::asio::co_spawn(ex, loader(address),
                          [done](std::exception_ptr error, Result<AccountDelta, BlockchainError> loaded) {
                            if (error) {
                              done->set_exception(error);
                            } else {
                              done->set_value(std::move(loaded));
                            }
                          });
    return result.get();
  };
}

bool lumet_switch_on(const std::optional<std::string>& value) {
  if (!value) return false;
  if (*value == "1") return true;
  if (value->size() != 4) return false;
  static constexpr std::string_view kTrue = "true";
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = (*value)[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kTrue[i]) return false;
  }
  return true;
}

bool lumet_shadow_enabled() { return lumet_switch_on(util::env_text("VELTA_LUMET_SHADOW")); }

std::string snapshot_permanent_tx_key(std::string_view tx_hash) {
  return "snapshot_permanent_tx:v1:" + std::string(tx_hash);
}

bool is_snapshot_permanent_tx(const storage::Database& db, std::string_view tx_hash) {
  return block_exec_db_has_key(db, storage::META_CF, snapshot_permanent_tx_key(tx_hash));
}

void recovery_mode_refuse(std::string_view label, std::string_view detail) {
  g_recovery_mode_refusals.fetch_add(1, std::memory_order_relaxed);
  VLOG_ERROR(kChainLogTarget, "\u26d4 [RECOVERY_MODE_OFF] refusing {} ({}). Set VELTA_RECOVERY_MODE=1 and restart to override.",
             label, detail);
}

std::uint64_t recovery_mode_refusals() { return g_recovery_mode_refusals.load(std::memory_order_relaxed); }

bool lumet_consensus_enabled() { return lumet_switch_on(util::env_text("VELTA_LUMET_CONSENSUS")); }

bool tarsel_gate_allows(const BlockExecutionOptions& options) {
  return options.lumet_forced || lumet_consensus_enabled();
}

BlockchainStatus check_block_recent_blockhashes(const Block& block, const BlockExecutionServices& services,
                                                const Blockchain* chain) {
  for (const auto& tx : block.transactions) {
    auto r = services.validate_recent_blockhash(tx, block.slot, chain);
    if (!r) {
      return Err(block_exec_invalid(fmt::format("invalid tx recent_blockhash in block {} slot {} tx {}: {}", block.index,
                                                block.slot, block_exec_prefix(transaction::canonical_tx_hash(tx), 16),
                                                r.error().to_string())));
    }
  }
  return {};
}

runtime::Task<Result<BlockApplyResult, BlockchainError>> execute_block_transactions(
    const Block& block, BlockExecutionOptions options, const BlockExecutionServices& services) {
  if (options.state_root_override) {
    VLOG_WARN(kChainLogTarget, "[H-1] Ignoring state-root mismatch override for block #{} slot {}", block.index,
              block.slot);
  }
  if (block.is_snapshot_stub) {
    co_return Err(block_exec_invalid(
        fmt::format("refusing to execute snapshot metadata stub #{} slot {}", block.index, block.slot)));
  }
  if (auto limits = check_block_resource_limits(block); !limits) co_return Err(block_exec_invalid(limits.error()));

  const auto start = util::monotonic_now();
  auto call = std::make_shared<BlockExecCall>();
  call->block = block;
  if (options.parent != nullptr) call->parent = *options.parent;
  call->options = options;
  call->options.parent = call->parent ? &*call->parent : nullptr;
  call->services = services;
  auto accounts = co_await block_exec_load_accounts(block_exec_touched_addresses(block), services.load_account);
  if (!accounts) co_return Err(std::move(accounts).error());
  call->ctx.accounts = std::move(*accounts);
  const auto loaded_mark = util::monotonic_now();

  // The chain read lock is held across the whole check, anchor lookups in storage included.
  std::optional<ChainReadGuard> guard;
  if (services.chain) guard.emplace(co_await services.chain->read());
  auto held = std::make_shared<std::optional<ChainReadGuard>>(std::move(guard));
  auto check_recent = [call, held]() {
    const Blockchain* chain = held->has_value() ? &***held : nullptr;
    if (chain != nullptr && call->services.contracts && block_exec_has_contract_tx(call->block)) {
      call->window_hashes = block_exec_window_hashes(*chain);
    }
    auto checked = check_block_recent_blockhashes(call->block, call->services, chain);
    held->reset();
    return checked;
  };
  if (auto r = co_await runtime::run_blocking(std::move(check_recent)); !r) co_return Err(std::move(r).error());

  auto ex = co_await boost::asio::this_coro::executor;
  call->ctx.load_account = block_exec_blocking_loader(ex, services.load_account);
  if (services.contracts) {
    call->ctx.run_contract_tx = block_exec_contract_runner(ex, call->ctx, services.contracts,
                                                           services.database->db_handle(), call->window_hashes);
  }
  auto rest = [call, start, loaded_mark, ex]() {
    return block_exec_from_checks(call->ctx, call->block, call->options, call->services, start, loaded_mark, ex,
                                  call->window_hashes);
  };
  auto applied = co_await runtime::run_blocking(std::move(rest));
  if (applied && !options.lumet_forced) {
    // Every account change goes to WebSocket subscribers, owned by the block's last recipient.
    const std::string owner = block.transactions.empty() ? std::string() : block.transactions.back().to;
    for (const auto& [address, account] : applied->accounts) {
      publish_account_update(address, owner, account.balance, block.slot);
    }
  }
  co_return applied;
}

runtime::Task<Result<BlockApplyResult, BlockchainError>> apply_block(const Block& block, BlockExecutionOptions options,
                                                                     const BlockExecutionServices& services) {
  VLOG_TRACE(kChainLogTarget, "APPLY_BLOCK: Called for block #{} with {} transactions (check_db_replay={})", block.index,
             block.transactions.size(), options.check_db_replay);
  const bool shadow = lumet_shadow_enabled() && !block.transactions.empty();
  options.state_root_override = false;
  auto canonical = co_await execute_block_transactions(block, options, services);
  if (!canonical || !shadow) co_return canonical;
  BlockExecutionOptions forced = options;
  forced.lumet_forced = true;
  auto lumet = co_await execute_block_transactions(block, forced, services);
  if (!lumet) {
    VLOG_ERROR(kLumetShadowTarget,
               "[LUMET SHADOW] DIVERGENCE block {} slot {}: Lumet REJECTED a block the canonical path ACCEPTED: {}",
               block.index, block.slot, lumet.error().to_string());
  } else if (lumet->state_root != canonical->state_root || lumet->delta_hash != canonical->delta_hash) {
    VLOG_ERROR(kLumetShadowTarget, "[LUMET SHADOW] DIVERGENCE block {} slot {}: seq_root={} lumet_root={}", block.index,
               block.slot, canonical->state_root, lumet->state_root);
  } else {
    VLOG_INFO(kLumetShadowTarget, "[LUMET SHADOW] block {} slot {}: MATCH (root {})", block.index, block.slot,
              canonical->state_root);
  }
  co_return canonical;
}

runtime::Task<Result<BlockApplyResult, BlockchainError>> apply_block_for_sync(const Block& block,
                                                                              BlockExecutionOptions options,
                                                                              bool tolerate_state_root_mismatch,
                                                                              const BlockExecutionServices& services) {
  if (tolerate_state_root_mismatch) {
    recovery_mode_refuse("blockchain.apply_block_for_sync.state_root_mismatch",
                         fmt::format("block={} slot={}", block.index, block.slot));
  }
  options.state_root_override = false;
  co_return co_await execute_block_transactions(block, options, services);
}

}  // namespace velta::blockchain
