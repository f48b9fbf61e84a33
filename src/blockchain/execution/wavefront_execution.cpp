#include "blockchain/execution/wavefront_execution.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <iterator>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "blockchain/execution/block_helpers.hpp"
#include "blockchain/execution/contract_apply.hpp"
#include "blockchain/execution/sequential_apply.hpp"
#include "blockchain/execution/tarsel_schedule.hpp"
#include "blockchain/log_target.hpp"
#include "contract/execution/contract_execution.hpp"
#include "contract/storage/token_state.hpp"
#include "contract/token_instruction.hpp"
#include "contract/token_op.hpp"
#include "transaction/sender_debit.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"

namespace velta::blockchain {
namespace {

using transaction::Transaction;
using transaction::TransactionType;

BlockchainError wave_invalid(std::string text) { return BlockchainError(BlockchainErrorKind::Validation, std::move(text)); }

bool wave_is_async(TransactionType type) {
  return type == TransactionType::ContractDeploy || type == TransactionType::ContractCall ||
         type == TransactionType::TokenOp;
}

// The sender's and recipient's checks shared by both executors; the sender's debited state.
Result<AccountDelta, BlockchainError> wave_check_sender(const Transaction& tx, const std::optional<AccountDelta>& sender,
                                                        u128 need) {
  if (!sender) return Err(BlockchainError(BlockchainErrorKind::AccountNotFound, tx.from));
  if (sender->balance < need) {
    return Err(BlockchainError(BlockchainErrorKind::InsufficientBalance,
                               fmt::format("Insufficient balance: have {}, need {}", u128_to_string(sender->balance),
                                           u128_to_string(need))));
  }
  AccountDelta debited = *sender;
  debited.balance -= need;
  return debited;
}

BlockchainStatus wave_u64_bound(const Transaction& tx, const char* type_name) {
  if ((tx.amount >> 64) == 0) return {};
  return Err(wave_invalid(fmt::format("{} amount {} exceeds u64::MAX", type_name, u128_to_string(tx.amount))));
}

staking_op::RegisterValidator wave_register_op(const Transaction& tx) {
  const std::uint16_t bps =
      tx.compute_units <= 10'000 ? static_cast<std::uint16_t>(tx.compute_units) : std::uint16_t{1000};
  return staking_op::RegisterValidator{tx.from, clamp_amount_to_u64(tx.amount), bps};
}

void wave_log_vote(const Transaction& tx) {
  if (!tx.vote_data) return;
  if (auto vote = decode_vote_payload(*tx.vote_data)) VLOG_DEBUG(kChainLogTarget, "Register vote slot {}", vote->slot);
}

void wave_debit(TransactionOutcome& out, const Transaction& tx, const AccountDelta& sender, u128 amount) {
  AccountDelta debited = sender;
  debited.balance = debited.balance > amount ? debited.balance - amount : 0;
  out.accounts.insert_or_assign(tx.from, std::move(debited));
}

runtime::Task<TransactionResult> wave_apply_contract(Transaction tx, AccountDelta sender, u128 need,
                                                     TransactionApplyInputs inputs, TransactionOutcome out) {
  if (!inputs.run_contract) {
    out.fee = 0;
    co_return out;
  }
  AccountDelta debited = sender;
  debited.balance -= need;
  auto run = inputs.run_contract(tx, debited);
  Result<ContractRun> result = co_await std::move(run);
  if (!result) {
    VLOG_ERROR(kChainLogTarget, "Contract Error: {}", result.error());
    wave_debit(out, tx, sender, tx.fee);
    co_return out;
  }
  out.accounts.insert_or_assign(tx.from, debited);
  for (const auto& [address, change] : result->outcome.accounts) {
    publish_account_update(address, tx.to, change.balance, inputs.slot);
    out.accounts.insert_or_assign(address, change);
  }
  out.kv_updates = std::move(result->outcome.kv_updates);
  out.contract_deployments = std::move(result->outcome.contract_deployments);
  out.execution_fee = result->outcome.execution_fee;
  out.read_before = std::move(result->read_before);
  co_return out;
}

runtime::Task<TransactionResult> wave_apply_token(Transaction tx, AccountDelta sender, u128 need,
                                                  TransactionApplyInputs inputs, TransactionOutcome out) {
  if (!tx.token_op) {
    wave_debit(out, tx, sender, tx.fee);
    VLOG_ERROR(kChainLogTarget, "TokenOp tx missing token_op payload (tx_hash={})", inputs.tx_hash);
    co_return out;
  }
  auto instruction = codec::compact_decode<contract::TokenInstruction>(*tx.token_op);
  if (!instruction) {
    wave_debit(out, tx, sender, tx.fee);
    VLOG_ERROR(kChainLogTarget, "TokenOp deserialize failed: {}", instruction.error().message);
    co_return out;
  }
  auto program = contract::qmx_program_state();
  if (!program) {
    wave_debit(out, tx, sender, tx.fee);
    VLOG_ERROR(kChainLogTarget, "TokenOp: QMX program not initialised");
    co_return out;
  }
  contract::TokenProgramState scratch;
  if (inputs.token_state) {
    scratch = std::move(*inputs.token_state);
  } else {
    auto guard = co_await program->read();
    scratch = *guard;
  }
  auto result = contract::execute_token_op(scratch, std::move(*instruction), tx.from);
  if (!result) {
    wave_debit(out, tx, sender, tx.fee);
    VLOG_WARN(kChainLogTarget, "[TokenOp] failed: {}", result.error());
    co_return out;
  }
  wave_debit(out, tx, sender, need);
  for (auto& w : result->writes) {
    out.kv_updates.push_back(KvUpdate{Bytes(w.key.begin(), w.key.end()), std::move(w.value)});
  }
  out.token_state = std::move(scratch);
  VLOG_INFO(kChainLogTarget, "[TokenOp] {} -> {}", inputs.tx_hash, result->summary);
  co_return out;
}

// One contract call of a wavefront against the context, the sender replaced by its debited state.
runtime::Task<Result<ContractRun>> wave_run_contract(std::shared_ptr<BlockContractEnvironment> env,
                                                     std::shared_ptr<contract::ContractStore> contracts, Transaction tx,
                                                     std::uint64_t slot) {
  auto task = contract::execute_contract_tx(std::move(tx), std::move(contracts), *env, slot);
  auto outcome = co_await std::move(task);
  if (!outcome) co_return Err(std::move(outcome).error());
  co_return ContractRun{std::move(*outcome), env->read_before()};
}

struct WaveAsyncMember {
  std::uint32_t index = 0;
  Transaction tx;
  std::optional<AccountDelta> sender;
  std::optional<AccountDelta> recipient;
  TransactionApplyInputs inputs;
};

struct WaveAsyncResults {
  std::mutex mutex;
  std::vector<TransactionResult> results;
};

// Members of one lane run one after another; each result is kept as it completes.
runtime::Task<void> wave_lane(std::vector<WaveAsyncMember> members, std::shared_ptr<WaveAsyncResults> sink) {
  for (auto& member : members) {
    auto task = apply_transaction(std::move(member.tx), std::move(member.sender), std::move(member.recipient),
                                  std::move(member.inputs), member.index);
    TransactionResult result = co_await std::move(task);
    std::lock_guard lock(sink->mutex);
    sink->results.push_back(std::move(result));
  }
}

runtime::Task<void> wave_run_lanes(std::vector<std::vector<WaveAsyncMember>> lanes,
                                   std::shared_ptr<WaveAsyncResults> sink) {
  auto ex = co_await boost::asio::this_coro::executor;
  using SpawnOp = decltype(boost::asio::co_spawn(ex, wave_lane({}, sink), boost::asio::deferred));
  std::vector<SpawnOp> ops;
  ops.reserve(lanes.size());
  for (auto& lane : lanes) ops.push_back(boost::asio::co_spawn(ex, wave_lane(std::move(lane), sink), boost::asio::deferred));
  auto [order, errors] = co_await boost::asio::experimental::make_parallel_group(std::move(ops))
                             .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
  for (const auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }
}

std::optional<AccountDelta> wave_cached(const AccountDeltaMap& accounts, const std::string& address) {
  auto it = accounts.find(address);
  if (it == accounts.end()) return std::nullopt;
  return it->second;
}

// Stably reorders `items` by the block index beside each.
template <class T>
void wave_block_order(std::vector<T>& items, const std::vector<std::uint64_t>& index) {
  std::vector<std::size_t> order(items.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return index[a] < index[b]; });
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (std::size_t i : order) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

}  // namespace

TransactionResult execute_disjoint_tx(const Transaction& tx, const std::optional<AccountDelta>& sender,
                                      const std::optional<AccountDelta>& recipient, std::uint32_t index) {
  const u128 need = transaction::sender_debit(tx);
  auto debited = wave_check_sender(tx, sender, need);
  if (!debited) return Err(std::move(debited).error());
  TransactionOutcome out;
  switch (tx.transaction_type) {
    case TransactionType::Transfer:
    case TransactionType::EvmTransfer: {
      if (!recipient) return Err(BlockchainError(BlockchainErrorKind::AccountNotFound, tx.to));
      if (tx.to == tx.from) {
        debited->balance = saturating_add(debited->balance, tx.amount);
        out.accounts.insert_or_assign(tx.from, std::move(*debited));
      } else {
        AccountDelta credited = *recipient;
        credited.balance = saturating_add(credited.balance, tx.amount);
        out.accounts.insert_or_assign(tx.from, std::move(*debited));
        out.accounts.insert_or_assign(tx.to, std::move(credited));
      }
      break;
    }
    case TransactionType::StakeDelegate:
      if (auto r = wave_u64_bound(tx, "StakeDelegate"); !r) return Err(std::move(r).error());
      out.accounts.insert_or_assign(tx.from, std::move(*debited));
      out.staking_ops.push_back(staking_op::Delegate{tx.from, tx.to, static_cast<std::uint64_t>(tx.amount)});
      break;
    case TransactionType::StakeUndelegate:
      if (auto r = wave_u64_bound(tx, "StakeUndelegate"); !r) return Err(std::move(r).error());
      out.accounts.insert_or_assign(tx.from, std::move(*debited));
      out.staking_ops.push_back(staking_op::Undelegate{tx.from, tx.to, static_cast<std::uint64_t>(tx.amount)});
      break;
    case TransactionType::Vote:
      out.accounts.insert_or_assign(tx.from, std::move(*debited));
      wave_log_vote(tx);
      break;
    case TransactionType::RegisterValidator:
      out.accounts.insert_or_assign(tx.from, std::move(*debited));
      out.staking_ops.push_back(wave_register_op(tx));
      break;
    case TransactionType::ValidatorExit:
      out.accounts.insert_or_assign(tx.from, std::move(*debited));
      out.staking_ops.push_back(staking_op::ValidatorExit{tx.from});
      break;
    case TransactionType::WithdrawStake:
      out.accounts.insert_or_assign(tx.from, std::move(*debited));
      out.staking_ops = withdraw_stake_ops(tx);
      break;
    case TransactionType::ContractDeploy:
    case TransactionType::ContractCall:
    case TransactionType::TokenOp:
    case TransactionType::EvmContract:
      return Err(wave_invalid(fmt::format("transaction type {} is not eligible for disjoint CPU execution",
                                          transaction::to_string(tx.transaction_type))));
  }
  out.fee = tx.fee;
  out.index = index;
  return out;
}

TransactionResult lumet_execute_indexed(const Block& block, const AccountDeltaMap& accounts, std::uint32_t index) {
  if (index >= block.transactions.size()) {
    return Err(wave_invalid(
        fmt::format("Lumet transaction index {} is outside block of length {}", index, block.transactions.size())));
  }
  const Transaction& tx = block.transactions[index];
  return execute_disjoint_tx(tx, wave_cached(accounts, tx.from), wave_cached(accounts, tx.to), index);
}

runtime::Task<TransactionResult> apply_transaction(Transaction tx, std::optional<AccountDelta> sender,
                                                   std::optional<AccountDelta> recipient,
                                                   TransactionApplyInputs inputs, std::uint64_t index) {
  const u128 need = transaction::sender_debit(tx);
  TransactionOutcome out;
  out.fee = tx.fee;
  out.index = index;
  if (!sender) co_return Err(BlockchainError(BlockchainErrorKind::AccountNotFound, tx.from));
  if (sender->balance < need) {
    co_return Err(BlockchainError(BlockchainErrorKind::InsufficientBalance,
                                  fmt::format("Insufficient balance: have {}, need {}",
                                              u128_to_string(sender->balance), u128_to_string(need))));
  }
  switch (tx.transaction_type) {
    case TransactionType::ContractDeploy:
    case TransactionType::ContractCall: {
      auto task = wave_apply_contract(std::move(tx), *sender, need, std::move(inputs), std::move(out));
      co_return co_await std::move(task);
    }
    case TransactionType::TokenOp: {
      auto task = wave_apply_token(std::move(tx), *sender, need, std::move(inputs), std::move(out));
      co_return co_await std::move(task);
    }
    case TransactionType::EvmContract:
      co_return out;
    case TransactionType::WithdrawStake:
      wave_debit(out, tx, *sender, need);
      out.staking_ops.push_back(staking_op::Withdraw{tx.from, tx.to});
      co_return out;
    default: {
      auto simple = execute_disjoint_tx(tx, sender, recipient, static_cast<std::uint32_t>(index));
      if (simple) simple->index = index;
      co_return simple;
    }
  }
}

AsyncWavefrontRunner make_async_wavefront_runner(boost::asio::any_io_executor ex, ExecutionContext& ctx,
                                                 const Block& block, const std::vector<std::string>& tx_hashes,
                                                 std::shared_ptr<contract::ContractStore> contracts,
                                                 std::shared_ptr<storage::Store> db,
                                                 std::shared_ptr<const std::map<std::uint64_t, std::string>> hashes) {
  return [ex, &ctx, &block, &tx_hashes, contracts, db, hashes](const std::vector<std::uint32_t>& indices) {
    std::vector<WaveAsyncMember> contract_lane;
    std::vector<std::vector<WaveAsyncMember>> lanes;
    for (const std::uint32_t index : indices) {
      const Transaction& tx = block.transactions[index];
      WaveAsyncMember member{index, tx, wave_cached(ctx.accounts, tx.from), wave_cached(ctx.accounts, tx.to), {}};
      member.inputs.slot = block.slot;
      member.inputs.tx_hash = tx_hashes[index];
      if (tx.transaction_type == TransactionType::TokenOp) {
        member.inputs.token_state = ctx.token_state;
        lanes.push_back({});
        lanes.back().push_back(std::move(member));
        continue;
      }
      if (contracts) {
        member.inputs.run_contract = [&ctx, db, hashes, contracts, slot = block.slot](const Transaction& call,
                                                                                      AccountDelta sender) {
          auto env = std::make_shared<BlockContractEnvironment>(ctx, db, hashes);
          env->overlay_account(call.from, std::move(sender));
          return wave_run_contract(std::move(env), contracts, call, slot);
        };
      }
      contract_lane.push_back(std::move(member));
    }
    if (!contract_lane.empty()) lanes.push_back(std::move(contract_lane));
    auto sink = std::make_shared<WaveAsyncResults>();
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    boost::asio::co_spawn(ex, wave_run_lanes(std::move(lanes), sink), [done](std::exception_ptr error) {
      if (error) {
        done->set_exception(error);
      } else {
        done->set_value();
      }
    });
    finished.get();
    std::lock_guard lock(sink->mutex);
    return std::move(sink->results);
  };
}

BlockchainStatus apply_block_in_wavefronts(ExecutionContext& ctx, const Block& block, LumetPipeline& scheduler,
                                           const std::vector<std::string>& tx_hashes,
                                           const WavefrontExecutors& executors) {
  VLOG_DEBUG(kChainLogTarget, "Tarsel: Streaming Parallel Scheduler Active for Block #{}", block.index);
  const auto build_start = std::chrono::steady_clock::now();
  // The block's hashes are at hand; records are prepared on the workers when there are any.
  std::vector<PreparedTx> prepared(block.transactions.size());
  const auto prepare_one = [&](std::size_t i) {
    Hash32 hash{};
    if (!util::hex_decode_into(tx_hashes[i], hash)) hash = transaction_hash(block.transactions[i]);
    prepared[i] = prepare_transaction(block.transactions[i], static_cast<std::uint32_t>(i), hash);
  };
  if (LumetWorkerPool* pool = scheduler.workers()) {
    pool->run_indexed(prepared.size(), prepare_one);
  } else {
    for (std::size_t i = 0; i < prepared.size(); ++i) prepare_one(i);
  }
  std::vector<Wavefront> waves = tarsel_conflict_sets(scheduler.max_wavefront_size(), std::move(prepared));
  const double build_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - build_start).count();
  std::size_t largest = 0;
  for (const auto& wave : waves) largest = std::max(largest, wave.transactions.size());
  const double mean = waves.empty() ? 0.0 : static_cast<double>(block.transactions.size()) / static_cast<double>(waves.size());
  VLOG_INFO(kChainLogTarget, "LUMET block#{} txs={} wavefronts={} max_wf={} avg_wf={:.2f} parallelism={:.2f}x",
            block.index, block.transactions.size(), waves.size(), largest, mean, mean);
  {
    std::unique_lock lock(scheduler.stats_lock);
    scheduler.stats.total_build_time_ms += build_ms;
  }

  // Lists leave in block order, as the sequential path builds them: key-value writes join the
  // context at each merge (later contract calls read them) and are reordered at the end.
  std::vector<std::uint64_t> kv_index(ctx.kv_updates.size(), 0);
  std::vector<std::pair<std::uint64_t, contract::Contract>> deployments;
  std::vector<std::pair<std::uint64_t, StakingOp>> staking_ops;
  for (const auto& wave : waves) {
    std::vector<std::uint32_t> cpu_members;
    std::vector<std::uint32_t> async_members;
    for (const auto& member : wave.transactions) {
      const auto& tx = block.transactions[member.tx_index];
      if (ctx.skip.contains(tx_hashes[member.tx_index])) continue;
      if (tx.transaction_type == TransactionType::EvmContract) continue;
      (wave_is_async(tx.transaction_type) ? async_members : cpu_members).push_back(member.tx_index);
    }

    std::vector<TransactionOutcome> successes;
    std::vector<BlockchainError> failures;
    if (!cpu_members.empty()) {
      const auto start = std::chrono::steady_clock::now();
      std::vector<std::optional<TransactionResult>> results(cpu_members.size());
      const auto run_one = [&](std::size_t i) { results[i].emplace(executors.cpu(block, ctx.accounts, cpu_members[i])); };
      if (LumetWorkerPool* pool = scheduler.workers()) {
        pool->run_indexed(cpu_members.size(), run_one);
      } else {
        for (std::size_t i = 0; i < cpu_members.size(); ++i) run_one(i);
      }
      for (auto& result : results) {
        if (*result) {
          successes.push_back(std::move(**result));
        } else {
          failures.push_back(std::move(*result).error());
        }
      }
      scheduler.transactions_processed.fetch_add(cpu_members.size(), std::memory_order_relaxed);
      scheduler.wavefronts_executed.fetch_add(1, std::memory_order_relaxed);
      lumet_adapt(scheduler, 0, cpu_members.size());
      const double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      std::unique_lock lock(scheduler.stats_lock);
      scheduler.stats.avg_wavefront_size = static_cast<double>(cpu_members.size());
      scheduler.stats.total_exec_time_ms += elapsed;
      scheduler.stats.conflict_rate *= 0.8;
    }
    if (!async_members.empty() && executors.run_async) {
      for (auto& result : executors.run_async(async_members)) {
        if (result) {
          successes.push_back(std::move(*result));
        } else {
          failures.push_back(std::move(result).error());
        }
      }
    }
    std::stable_sort(successes.begin(), successes.end(),
                     [](const TransactionOutcome& a, const TransactionOutcome& b) { return a.index < b.index; });

    // Every success's accounts first, then the fees: a leader touched inside the wavefront keeps
    // the fees credited before its entry was replaced.
    for (auto& outcome : successes) {
      for (auto& [address, account] : outcome.accounts) {
        if (!ctx.prior_accounts.contains(address)) {
          if (auto before = outcome.read_before.find(address); before != outcome.read_before.end()) {
            ctx.prior_accounts.emplace(address, before->second);
          }
        }
        ctx.accounts.insert_or_assign(address, std::move(account));
      }
      for (auto& update : outcome.kv_updates) {
        ctx.kv_updates.push_back(std::move(update));
        kv_index.push_back(outcome.index);
      }
      for (auto& c : outcome.contract_deployments) deployments.emplace_back(outcome.index, std::move(c));
      for (auto& op : outcome.staking_ops) staking_ops.emplace_back(outcome.index, std::move(op));
      ctx.burned_fees = saturating_add(ctx.burned_fees, static_cast<u128>(outcome.execution_fee));
      if (outcome.token_state) ctx.token_state = std::move(outcome.token_state);
    }
    for (const auto& outcome : successes) {
      if (auto r = distribute_fee(ctx, outcome.fee, block); !r) return r;
    }
    if (!failures.empty()) {
      VLOG_WARN(kChainLogTarget,
                "Tarsel block {} slot {}: rejecting block — {} transaction(s) failed execution (first: {})", block.index,
                block.slot, failures.size(), failures.front().to_string());
      return Err(wave_invalid(fmt::format("block {} slot {} rejected: {} transaction(s) failed execution", block.index,
                                          block.slot, failures.size())));
    }
  }
  wave_block_order(ctx.kv_updates, kv_index);
  const auto by_index = [](const auto& a, const auto& b) { return a.first < b.first; };
  std::stable_sort(deployments.begin(), deployments.end(), by_index);
  std::stable_sort(staking_ops.begin(), staking_ops.end(), by_index);
  for (auto& [index, c] : deployments) ctx.contract_deployments.push_back(std::move(c));
  for (auto& [index, op] : staking_ops) ctx.staking_ops.push_back(std::move(op));
  return {};
}

}  // namespace velta::blockchain
