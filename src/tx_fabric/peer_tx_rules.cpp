#include "tx_fabric/peer_tx_rules.hpp"

#include <optional>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "blockchain/chain_head_snapshot.hpp"
#include "blockchain/recent_blockhash.hpp"
#include "blockchain/state/chain_state.hpp"
#include "blockchain/tx_canonical_limits.hpp"
#include "account/account_loader.hpp"
#include "codec/compact.hpp"
#include "contract/token_instruction.hpp"
#include "runtime/blocking_pool.hpp"
#include "staking/min_stake.hpp"
#include "storage/database.hpp"
#include "transaction/canonical.hpp"
#include "transaction/compute_units.hpp"
#include "transaction/sender_debit.hpp"
#include "transaction/signature.hpp"
#include "tx_fabric/ingress.hpp"
#include "util/log.hpp"
#include "util/u128.hpp"

namespace velta::tx_fabric {
namespace {

using blockchain::TxCanonicalLimits;
using transaction::Transaction;
using transaction::TransactionType;

constexpr std::string_view kPeerRulesLogTarget = "velta_blockchain::tx_validation";

bool peer_rules_is_evm(const Transaction& tx) {
  return tx.transaction_type == TransactionType::EvmTransfer || tx.transaction_type == TransactionType::EvmContract;
}

// The current slot and the chain to search for the anchor, then the window rule; the
// error's display text on refusal.
runtime::Task<Status> peer_window_check(const Transaction& tx, const PeerTxRuleServices& s,
                                        std::shared_ptr<const storage::Database> db) {
  std::uint64_t floor = 0;
  if (auto chain = s.chain ? s.chain() : nullptr) {
    auto guard = co_await chain->read();
    floor = blockchain::admission_anchor_slot(0, chain_state_slots(*guard));
  }
  auto global = s.global_chain ? s.global_chain() : nullptr;
  std::optional<blockchain::ChainReadGuard> held = global ? global->try_read() : std::nullopt;

  blockchain::RecentBlockhashContext window;
  if (held) {
    window.current_slot = blockchain::admission_anchor_slot(floor, chain_state_slots(**held));
    window.chain = [state = &**held](std::string_view hash_hex) {
      return blockchain::find_anchor_slot(hash_hex, state->chain);
    };
  } else {
    window.current_slot = blockchain::admission_anchor_slot(floor, std::nullopt);
  }
  if (db) {
    window.database = [db](std::string_view hash_hex) { return database_anchor_slot(*db, hash_hex); };
  }
  // The database lookup blocks; the try-read guard stays held until the rule returns.
  auto checked = co_await runtime::run_blocking(
      [&tx, &window] { return blockchain::validate_recent_blockhash(tx, window, false); });
  if (!checked) co_return Err(checked.error().to_string());
  co_return Status{};
}

}  // namespace

std::optional<std::string> peer_tx_type_rule(const Transaction& tx, std::string_view label) {
  switch (tx.transaction_type) {
    case TransactionType::Transfer:
      if (tx.amount == 0) return std::string("Transfer: amount must be > 0");
      return std::nullopt;
    case TransactionType::StakeDelegate:
      if (tx.amount < TxCanonicalLimits::kMinDelegation) {
        return fmt::format("⛔ StakeDelegate: minimum delegation is {} tessel, got {}", TxCanonicalLimits::kMinDelegation,
                           u128_to_string(tx.amount));
      }
      if (tx.to.empty()) return std::string("⛔ StakeDelegate: validator pubkey (tx.to) must not be empty");
      if (!blockchain::is_base58_pubkey(tx.to)) {
        return fmt::format("⛔ StakeDelegate: invalid validator pubkey '{}'", tx.to);
      }
      VLOG_DEBUG(kPeerRulesLogTarget, "{} - ✅ StakeDelegate checks passed (amount={}, validator={})", label,
                 u128_to_string(tx.amount), tx.to);
      return std::nullopt;
    case TransactionType::RegisterValidator: {
      const std::uint64_t minimum = staking::min_validator_stake();
      if (tx.amount < minimum) {
        return fmt::format("⛔ RegisterValidator: minimum stake is {} tessel, got {}", minimum, u128_to_string(tx.amount));
      }
      if (!blockchain::is_base58_pubkey(tx.from)) {
        return fmt::format("⛔ RegisterValidator: invalid validator pubkey '{}'", tx.from);
      }
      if (!tx.to.empty() && tx.to != tx.from && !blockchain::is_base58_pubkey(tx.to)) {
        return fmt::format("⛔ RegisterValidator: invalid delegation target '{}'", tx.to);
      }
      if (tx.compute_units > TxCanonicalLimits::kMaxCommissionBps) {
        return fmt::format("⛔ RegisterValidator: commission {} bps exceeds max 10000", tx.compute_units);
      }
      VLOG_DEBUG(kPeerRulesLogTarget, "{} - ✅ RegisterValidator checks passed (stake={}, commission={}bps)", label,
                 u128_to_string(tx.amount), tx.compute_units);
      return std::nullopt;
    }
    case TransactionType::TokenOp: {
      if (tx.amount != 0) {
        return fmt::format("TokenOp: tx.amount must be 0 (got {}). Token ops only spend the fee.",
                           u128_to_string(tx.amount));
      }
      if (!blockchain::is_base58_pubkey(tx.from)) return fmt::format("TokenOp: invalid fee-payer pubkey '{}'", tx.from);
      if (!tx.token_op) return std::string("TokenOp: missing token_op payload");
      const std::size_t size = tx.token_op->size();
      if (size < 1 || size > TxCanonicalLimits::kMaxTokenOpPayload) {
        return fmt::format("TokenOp: payload size {} out of range [1, {}]", size, TxCanonicalLimits::kMaxTokenOpPayload);
      }
      auto instruction = codec::compact_decode<contract::TokenInstruction>(*tx.token_op);
      if (!instruction) return fmt::format("TokenOp: failed to deserialize token_op: {}", instruction.error().message);
      if (auto authority = blockchain::token_instruction_authority(*instruction); authority && *authority != tx.from) {
        return fmt::format("TokenOp: authority field '{}' must equal tx.from '{}' (signer)", *authority, tx.from);
      }
      VLOG_DEBUG(kPeerRulesLogTarget, "{} - TokenOp checks passed (fee={} tessel, payload={} bytes)", label, tx.fee,
                 size);
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

Status verify_tx_signature(const Transaction& tx) {
  if (peer_rules_is_evm(tx)) return verify_evm_wrapper(tx);
  return transaction::verify_native_signature(tx, false);
}

PeerTxRuleServices process_peer_tx_rule_services() {
  PeerTxRuleServices s;
  s.verify_tx_signature = [](const Transaction& tx) { return verify_tx_signature(tx); };
  s.database = []() -> std::shared_ptr<const storage::Database> {
    const auto* db = storage::GLOBAL_DATABASE.get();
    return db == nullptr ? nullptr : *db;
  };
  s.chain = [] { return blockchain::global_blockchain_state(); };
  s.global_chain = [] { return blockchain::global_blockchain_state(); };
  s.ingress = [] { return ingress_handle(); };
  return s;
}

runtime::Task<Status> validate_transaction(Transaction tx, std::shared_ptr<const PeerTxRuleServices> s) {
  const std::string label = fmt::format("[VALIDATE:{}]", transaction::canonical_tx_hash(tx));

  if (auto limits = blockchain::check_tx_canonical_limits(tx); !limits) co_return Err(limits.error().to_string());
  // The limits above already hold `wasm` to 262,144 bytes and `fee` to the same minimum as
  // the fee step, so neither of those steps refuses today; they keep their place in the order.
  if (tx.wasm && tx.wasm->size() > kPeerTxMaxContractCode) {
    co_return Err(fmt::format("WASM contract too large: {} bytes (max {})", tx.wasm->size(), kPeerTxMaxContractCode));
  }

  VLOG_DEBUG(kPeerRulesLogTarget, "{} - Step 1: Verifying signature", label);
  // The caller checked the signature already; a repeat that fails still refuses.
  if (Status signature = s->verify_tx_signature(tx); !signature) co_return signature;
  VLOG_DEBUG(kPeerRulesLogTarget, "{} - ✅ Signature verification passed", label);

  VLOG_DEBUG(kPeerRulesLogTarget, "{} - Step 2: Calculating required fee", label);
  const transaction::FeeRequirement fee = transaction::fee_requirement(tx);
  if (tx.fee < fee.need) {
    co_return Err(fmt::format("⛔ insufficient fee: need {} (dynamic {} + legacy {}), got {}", fee.need, fee.dynamic,
                              fee.legacy, tx.fee));
  }

  VLOG_DEBUG(kPeerRulesLogTarget, "{} - Step 3: Skipping duplicate check (handled by pipeline)", label);
  VLOG_DEBUG(kPeerRulesLogTarget, "{} - ✅ Duplicate check deferred to pipeline", label);

  VLOG_DEBUG(kPeerRulesLogTarget, "{} - Step 4: Checking blockhash validity (canonical)", label);
  auto db = s->database ? s->database() : nullptr;
  auto window = peer_window_check(tx, *s, db);
  if (Status in_window = co_await std::move(window); !in_window) {
    VLOG_DEBUG(kPeerRulesLogTarget, "{} blockhash/expiry rejected: {}", label, in_window.error());
    co_return in_window;
  }
  VLOG_DEBUG(kPeerRulesLogTarget, "{} - Blockhash validation passed", label);

  VLOG_DEBUG(kPeerRulesLogTarget, "{} - Step 5: Loading sender account data", label);
  if (!db) co_return Err("sender account unavailable: database not initialized");
  auto loading = account::load_account_data(tx.from, db);
  const account::AccountEntry sender = co_await std::move(loading);
  u128 balance = 0;
  {
    auto read = sender->read();
    balance = (*co_await std::move(read)).balance;
  }
  VLOG_DEBUG(kPeerRulesLogTarget, "{} - ✅ Sender account loaded, balance: {}", label, u128_to_string(balance));

  VLOG_DEBUG(kPeerRulesLogTarget, "{} - Step 6: Calculating pending costs", label);
  u128 pending = 0;
  if (auto ingress = s->ingress ? s->ingress() : nullptr) {
    if (auto fabric = ingress->fabric()) pending = fabric_sender_pending_spend(*fabric, tx.from);
  }
  VLOG_DEBUG(kPeerRulesLogTarget, "{} - ✅ Pending cost calculated: {}", label, u128_to_string(pending));

  VLOG_DEBUG(kPeerRulesLogTarget, "{} - Step 7: Final balance check", label);
  if (!checked_add(tx.amount, static_cast<u128>(tx.fee))) co_return Err("❌ arithmetic overflow");
  // Amount and fee for every type that gets here: the window refuses the kinds whose debit
  // is the fee alone.
  const u128 required = saturating_add(transaction::sender_debit(tx), pending);
  if (balance < required) {
    co_return Err(fmt::format("💸 insufficient balance: have {}, need {}", u128_to_string(balance),
                              u128_to_string(required)));
  }
  VLOG_DEBUG(kPeerRulesLogTarget, "{} - ✅ Balance check passed", label);

  if (auto refused = peer_tx_type_rule(tx, label)) co_return Err(std::move(*refused));
  VLOG_DEBUG(kPeerRulesLogTarget, "{} - ✅ All validation checks completed successfully", label);
  co_return Status{};
}

}  // namespace velta::tx_fabric
