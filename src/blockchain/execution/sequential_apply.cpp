#include "blockchain/execution/sequential_apply.hpp"

#include <limits>

#include "blockchain/execution/block_helpers.hpp"
#include "blockchain/log_target.hpp"
#include "contract/storage/token_state.hpp"
#include "contract/token_instruction.hpp"
#include "contract/token_op.hpp"
#include "transaction/canonical.hpp"
#include "transaction/sender_debit.hpp"
#include "util/log.hpp"

namespace velta::blockchain {
namespace {

using transaction::TransactionType;

u128 seq_apply_add(u128 a, u128 b) { return b > kU128Max - a ? kU128Max : a + b; }

std::string_view seq_apply_prefix(std::string_view s, std::size_t n) { return s.substr(0, n); }

// Without a contract runner (no contract store) the debit and the fee stand, nothing else
// happens. A failed execution refunds the amount; the fee stays charged.
void apply_contract_tx(ExecutionContext& ctx, const transaction::Transaction& tx, const std::string& hash,
                       std::uint64_t slot) {
  if (!ctx.run_contract_tx) return;
  VLOG_DEBUG(kChainLogTarget, "Executing Smart Contract TX: {}", hash);
  auto outcome = ctx.run_contract_tx(tx, slot);
  if (!outcome) {
    VLOG_ERROR(kChainLogTarget, "Contract Execution Failed: {} - refunding amount to sender", outcome.error());
    auto sender = ctx.accounts.find(tx.from);
    if (sender != ctx.accounts.end()) sender->second.balance = seq_apply_add(sender->second.balance, tx.amount);
    VLOG_DEBUG(kChainLogTarget, "Refunded {} to {} after contract failure", u128_to_string(tx.amount),
               seq_apply_prefix(tx.from, 8));
    return;
  }
  VLOG_DEBUG(kChainLogTarget, "Contract Result: {}", outcome->logs.empty() ? std::string("(no logs)") : outcome->logs.front());
}

}  // namespace

void apply_token_op(ExecutionContext& ctx, contract::TokenInstruction instruction, const std::string& signer,
                    const std::string& tx_hash) {
  auto program = contract::qmx_program_state();
  if (!program) {
    VLOG_ERROR(kChainLogTarget, "TokenOp:seq QMX program not initialised");
    return;
  }
  if (!ctx.token_state) ctx.token_state = contract::copy_token_state_blocking(*program);
  // A scratch copy per operation: a refused one may leave partial changes behind.
  contract::TokenProgramState scratch = *ctx.token_state;
  auto outcome = contract::execute_token_op(scratch, std::move(instruction), signer);
  if (!outcome) {
    VLOG_WARN(kChainLogTarget, "[TokenOp:seq] failed: {}", outcome.error());
    return;
  }
  ctx.token_state = std::move(scratch);
  for (auto& w : outcome->writes) {
    ctx.kv_updates.push_back(KvUpdate{Bytes(w.key.begin(), w.key.end()), std::move(w.value)});
  }
  VLOG_INFO(kChainLogTarget, "[TokenOp:seq] {} -> {}", tx_hash, outcome->summary);
}

std::uint64_t clamp_amount_to_u64(u128 amount) {
  return (amount >> 64) != 0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(amount);
}

std::vector<StakingOp> withdraw_stake_ops(const transaction::Transaction& tx) {
  std::vector<StakingOp> ops{staking_op::Withdraw{tx.from, tx.to}};
  if (tx.amount != 0) ops.push_back(staking_op::Undelegate{tx.from, tx.to, clamp_amount_to_u64(tx.amount)});
  return ops;
}

BlockchainStatus distribute_fee(ExecutionContext& ctx, std::uint64_t fee, const Block& block) {
  ctx.total_fees = seq_apply_add(ctx.total_fees, fee);
  if (fee == 0) return {};
  const std::uint64_t burned = fee / 2;
  ctx.burned_fees = seq_apply_add(ctx.burned_fees, burned);
  auto it = ctx.accounts.find(block.leader_pubkey);
  if (it == ctx.accounts.end()) {
    AccountDelta loaded{};
    if (ctx.load_account) {
      auto got = ctx.load_account(block.leader_pubkey);
      if (!got) return Err(std::move(got).error());
      loaded = std::move(*got);
    }
    ctx.prior_accounts.insert_or_assign(block.leader_pubkey, loaded);
    it = ctx.accounts.insert_or_assign(block.leader_pubkey, std::move(loaded)).first;
  }
  it->second.balance = seq_apply_add(it->second.balance, fee - burned);
  return {};
}

BlockchainStatus apply_block_sequentially(ExecutionContext& ctx, const Block& block) {
  return apply_block_sequentially(ctx, block, canonical_tx_hashes(block));
}

BlockchainStatus apply_block_sequentially(ExecutionContext& ctx, const Block& block,
                                          const std::vector<std::string>& tx_hashes) {
  VLOG_TRACE(kChainLogTarget, "APPLY_BLOCK: Processing {} transactions for block #{}", block.transactions.size(),
             block.index);
  for (std::size_t i = 0; i < block.transactions.size(); ++i) {
    const auto& tx = block.transactions[i];
    if (tx.transaction_type == TransactionType::EvmContract) continue;
    const std::string& hash = tx_hashes[i];
    if (ctx.skip.contains(hash)) {
      VLOG_DEBUG(kChainLogTarget, "[SYNC-SAFE] Skipping duplicate TX {} in block {}", seq_apply_prefix(hash, 16),
                 block.index);
      continue;
    }
    auto sender = ctx.accounts.find(tx.from);
    if (sender == ctx.accounts.end()) return Err(BlockchainError(BlockchainErrorKind::AccountNotFound, tx.from));
    const u128 need = transaction::sender_debit(tx);
    if (sender->second.balance < need) {
      return Err(BlockchainError(BlockchainErrorKind::InsufficientBalance,
                                 fmt::format("Insufficient balance for tx {}: have {}, need {}", hash,
                                             u128_to_string(sender->second.balance), u128_to_string(need))));
    }
    sender->second.balance -= need;

    bool distribute = true;
    switch (tx.transaction_type) {
      case TransactionType::Transfer:
      case TransactionType::EvmTransfer: {
        auto to = ctx.accounts.find(tx.to);
        if (to == ctx.accounts.end()) return Err(BlockchainError(BlockchainErrorKind::AccountNotFound, tx.to));
        to->second.balance = seq_apply_add(to->second.balance, tx.amount);
        VLOG_TRACE(kChainLogTarget, "TX_EXECUTED: Transfer {} from {} to {} (recipient new balance: {})",
                   u128_to_string(tx.amount), tx.from, tx.to, u128_to_string(to->second.balance));
        VLOG_TRACE(kChainLogTarget, "TX_APPLY: Transfer {} from {} to {} (new balance: {})", u128_to_string(tx.amount),
                   tx.from, tx.to, u128_to_string(to->second.balance));
        break;
      }
      case TransactionType::StakeDelegate:
        ctx.staking_ops.push_back(staking_op::Delegate{tx.from, tx.to, clamp_amount_to_u64(tx.amount)});
        break;
      case TransactionType::StakeUndelegate:
        ctx.staking_ops.push_back(staking_op::Undelegate{tx.from, tx.to, clamp_amount_to_u64(tx.amount)});
        break;
      case TransactionType::Vote:
        if (tx.vote_data) {
          if (auto vote = decode_vote_payload(*tx.vote_data)) {
            VLOG_DEBUG(kChainLogTarget, "Deferred vote registration for slot {} from {}", vote->slot, tx.from);
          }
        }
        break;
      case TransactionType::ContractDeploy:
      case TransactionType::ContractCall:
        apply_contract_tx(ctx, tx, hash, block.slot);
        break;
      case TransactionType::RegisterValidator: {
        const std::uint16_t bps =
            tx.compute_units <= 10'000 ? static_cast<std::uint16_t>(tx.compute_units) : std::uint16_t{1000};
        ctx.staking_ops.push_back(staking_op::RegisterValidator{tx.from, clamp_amount_to_u64(tx.amount), bps});
        VLOG_DEBUG(kChainLogTarget, "[BLOCK TX] RegisterValidator: {} stake={} commission={}bps",
                   seq_apply_prefix(tx.from, 8), u128_to_string(tx.amount), bps);
        break;
      }
      case TransactionType::ValidatorExit:
        ctx.staking_ops.push_back(staking_op::ValidatorExit{tx.from});
        VLOG_DEBUG(kChainLogTarget, "[BLOCK TX] ValidatorExit: {}", seq_apply_prefix(tx.from, 8));
        break;
      case TransactionType::WithdrawStake:
        for (auto& op : withdraw_stake_ops(tx)) ctx.staking_ops.push_back(std::move(op));
        VLOG_DEBUG(kChainLogTarget, "[BLOCK TX] WithdrawStake: {} <- {} amount={}", seq_apply_prefix(tx.from, 8),
                   seq_apply_prefix(tx.to, 8), u128_to_string(tx.amount));
        break;
      case TransactionType::TokenOp:
        if (!tx.token_op) {
          VLOG_ERROR(kChainLogTarget, "TokenOp tx missing token_op payload (tx_hash={}); fee already debited", hash);
          distribute = false;
        } else if (auto ix = codec::compact_decode<contract::TokenInstruction>(*tx.token_op); !ix) {
          VLOG_ERROR(kChainLogTarget, "TokenOp deserialize failed: {}", ix.error().message);
          distribute = false;
        } else {
          apply_token_op(ctx, std::move(*ix), tx.from, hash);
        }
        break;
      case TransactionType::EvmContract:
        break;
    }
    if (distribute) {
      if (auto r = distribute_fee(ctx, tx.fee, block); !r) return r;
    }
  }
  return {};
}

}  // namespace velta::blockchain
