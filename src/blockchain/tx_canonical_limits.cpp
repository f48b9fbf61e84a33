#include "blockchain/tx_canonical_limits.hpp"

#include <fmt/format.h>

#include <limits>

#include "codec/compact.hpp"
#include "staking/min_stake.hpp"
#include "transaction/compute_units.hpp"
#include "util/base58.hpp"
#include "util/hex.hpp"
#include "util/u128.hpp"

namespace velta::blockchain {
namespace {

using transaction::TransactionType;
using L = TxCanonicalLimits;

// The longest base58 text of 32 bytes.
constexpr std::size_t kTxLimitsMaxPubkeyText = 44;
constexpr u128 kTxLimitsU64Max = std::numeric_limits<std::uint64_t>::max();

BlockchainError tx_limits_invalid(std::string text) {
  return BlockchainError(BlockchainErrorKind::Validation, std::move(text));
}

std::uint64_t tx_limits_optional_size(bool present, std::size_t length) { return present ? 9 + length : 1; }

BlockchainStatus tx_limits_type_rule(const transaction::Transaction& tx) {
  switch (tx.transaction_type) {
    case TransactionType::Transfer:
      if (tx.amount == 0) return Err(tx_limits_invalid("Transfer: amount must be greater than zero"));
      return {};
    case TransactionType::StakeDelegate:
      if (tx.amount < L::kMinDelegation) {
        return Err(tx_limits_invalid(fmt::format("StakeDelegate: minimum delegation is {} tessel", L::kMinDelegation)));
      }
      if (tx.amount > kTxLimitsU64Max) return Err(tx_limits_invalid("StakeDelegate: amount exceeds u64::MAX"));
      if (!is_base58_pubkey(tx.to)) {
        return Err(tx_limits_invalid("StakeDelegate: validator must be a 32-byte base58 public key"));
      }
      return {};
    case TransactionType::StakeUndelegate:
      if (tx.amount == 0 || tx.amount > kTxLimitsU64Max) {
        return Err(tx_limits_invalid("StakeUndelegate: amount must be in 1..=u64::MAX"));
      }
      if (!is_base58_pubkey(tx.to)) {
        return Err(tx_limits_invalid("StakeUndelegate: validator must be a 32-byte base58 public key"));
      }
      return {};
    case TransactionType::ContractDeploy: {
      if (!tx.wasm) return Err(tx_limits_invalid("ContractDeploy: missing WASM bytecode"));
      auto code = util::hex_decode(*tx.wasm);
      if (!code) return Err(tx_limits_invalid("ContractDeploy: invalid hex WASM: " + code.error()));
      static constexpr std::uint8_t kMagic[4] = {0x00, 0x61, 0x73, 0x6D};
      if (code->size() < 8 || !std::equal(std::begin(kMagic), std::end(kMagic), code->begin())) {
        return Err(tx_limits_invalid("ContractDeploy: invalid WASM header"));
      }
      return {};
    }
    case TransactionType::ContractCall:
      if (tx.to.empty()) return Err(tx_limits_invalid("ContractCall: missing contract address"));
      if (tx.processor && (tx.processor->empty() || tx.processor->size() > L::kMaxExportName)) {
        return Err(tx_limits_invalid("ContractCall: export name must contain 1..=128 bytes"));
      }
      return {};
    case TransactionType::RegisterValidator: {
      const std::uint64_t min_stake = staking::min_validator_stake();
      if (tx.amount < min_stake || tx.amount > kTxLimitsU64Max) {
        return Err(tx_limits_invalid(fmt::format("RegisterValidator: stake must be in {}..=u64::MAX", min_stake)));
      }
      if (!is_base58_pubkey(tx.from)) {
        return Err(tx_limits_invalid("RegisterValidator: validator must be a 32-byte base58 public key"));
      }
      if (!tx.to.empty() && tx.to != tx.from) {
        return Err(tx_limits_invalid(
            "RegisterValidator: delegation target must be empty or equal the registering validator"));
      }
      if (tx.compute_units > L::kMaxCommissionBps) {
        return Err(tx_limits_invalid("RegisterValidator: commission exceeds 10,000 basis points"));
      }
      return {};
    }
    case TransactionType::ValidatorExit:
      if (!is_base58_pubkey(tx.from)) {
        return Err(tx_limits_invalid("ValidatorExit: validator must be a 32-byte base58 public key"));
      }
      return {};
    case TransactionType::WithdrawStake:
      if (!is_base58_pubkey(tx.from) || !is_base58_pubkey(tx.to)) {
        return Err(tx_limits_invalid("WithdrawStake: delegator and validator must be 32-byte base58 public keys"));
      }
      return {};
    case TransactionType::TokenOp: {
      if (tx.amount != 0) return Err(tx_limits_invalid("TokenOp: amount must be zero"));
      if (!is_base58_pubkey(tx.from)) {
        return Err(tx_limits_invalid("TokenOp: fee payer must be a 32-byte base58 public key"));
      }
      auto ix = parse_token_op_payload(tx);
      if (!ix) return Err(std::move(ix).error());
      if (auto authority = token_instruction_authority(*ix); authority && *authority != tx.from) {
        return Err(tx_limits_invalid(
            fmt::format("TokenOp: authority '{}' does not match signed fee payer '{}'", *authority, tx.from)));
      }
      return {};
    }
    case TransactionType::Vote:
    case TransactionType::EvmTransfer:
    case TransactionType::EvmContract:
      return {};
  }
  return {};
}

}  // namespace

std::uint64_t transaction_canonical_size(const transaction::Transaction& tx) {
  std::uint64_t n = 145;
  n += tx.from.size() + tx.to.size() + tx.signature.size() + tx.public_key.size() + tx.tx_hash.size();
  n += tx_limits_optional_size(tx.processor.has_value(), tx.processor ? tx.processor->size() : 0);
  n += tx_limits_optional_size(tx.wasm.has_value(), tx.wasm ? tx.wasm->size() : 0);
  n += tx_limits_optional_size(tx.vote_data.has_value(), tx.vote_data ? tx.vote_data->size() : 0);
  n += tx_limits_optional_size(tx.token_op.has_value(), tx.token_op ? tx.token_op->size() : 0);
  if (tx.idempotency_key) n += 32;
  for (const auto& e : tx.read_set) n += 8 + e.size();
  n += 8;
  for (const auto& e : tx.write_set) n += 8 + e.size();
  n += 8;
  for (const auto& e : tx.kv_access_list) n += 17 + e.contract.size() + e.key.size();
  return n;
}

bool is_base58_pubkey(std::string_view text) {
  if (text.size() > kTxLimitsMaxPubkeyText) return false;
  auto decoded = util::base58_decode(text);
  return decoded && decoded->size() == 32;
}

Result<contract::TokenInstruction, BlockchainError> parse_token_op_payload(const transaction::Transaction& tx) {
  if (!tx.token_op) return Err(tx_limits_invalid("TokenOp: missing token_op payload"));
  const std::size_t len = tx.token_op->size();
  if (len < 1 || len > L::kMaxTokenOpPayload) {
    return Err(tx_limits_invalid(fmt::format("TokenOp: payload size {} out of range [1, {}]", len, L::kMaxTokenOpPayload)));
  }
  auto ix = codec::compact_decode<contract::TokenInstruction>(*tx.token_op);
  if (!ix) return Err(tx_limits_invalid("TokenOp: invalid payload: " + ix.error().message));
  return std::move(*ix);
}

std::optional<std::string> token_instruction_authority(const contract::TokenInstruction& ix) {
  namespace tk = contract::token;
  return std::visit(
      [](const auto& i) -> std::optional<std::string> {
        using I = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<I, tk::InitializeMint> || std::is_same_v<I, tk::CreateToken>) {
          return i.mint_authority;
        } else if constexpr (std::is_same_v<I, tk::CreateAccount>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<I, tk::Approve> || std::is_same_v<I, tk::Revoke> ||
                             std::is_same_v<I, tk::CloseAccount>) {
          return i.owner;
        } else if constexpr (std::is_same_v<I, tk::SetAuthority>) {
          return i.current_authority;
        } else {
          return i.authority;
        }
      },
      ix);
}

BlockchainStatus check_tx_canonical_limits(const transaction::Transaction& tx) {
  if (const auto size = transaction_canonical_size(tx); size > L::kMaxCanonicalSize) {
    return Err(tx_limits_invalid(
        fmt::format("transaction canonical size {} exceeds {} bytes", size, L::kMaxCanonicalSize)));
  }
  if (const auto n = tx.read_set.size() + tx.write_set.size(); n > L::kMaxAccountAccessEntries) {
    return Err(tx_limits_invalid(fmt::format("transaction account access list has {} entries, exceeds {}", n,
                                             L::kMaxAccountAccessEntries)));
  }
  if (const auto n = tx.kv_access_list.size(); n > L::kMaxKvAccessEntries) {
    return Err(tx_limits_invalid(
        fmt::format("transaction KV access list has {} entries, exceeds {}", n, L::kMaxKvAccessEntries)));
  }
  if (tx.compute_units > L::kMaxComputeUnits) {
    return Err(tx_limits_invalid(fmt::format("declared compute_units {} exceeds per-transaction maximum {}",
                                             tx.compute_units, L::kMaxComputeUnits)));
  }
  if (tx.wasm && tx.wasm->size() > L::kMaxWasmText) {
    return Err(tx_limits_invalid(
        fmt::format("encoded WASM/calldata size {} exceeds {} bytes", tx.wasm->size(), L::kMaxWasmText)));
  }
  if (tx.vote_data && tx.vote_data->size() > L::kMaxVoteData) {
    return Err(tx_limits_invalid(fmt::format("call/vote payload exceeds {} bytes", L::kMaxVoteData)));
  }
  if (auto rule = tx_limits_type_rule(tx); !rule) return rule;
  auto minimum = transaction::required_compute_units(tx);
  if (!minimum) return Err(tx_limits_invalid(std::move(minimum).error()));
  if (tx.fee < *minimum) {
    return Err(tx_limits_invalid(
        fmt::format("transaction fee {} is below deterministic consensus minimum {}", tx.fee, *minimum)));
  }
  return {};
}

}  // namespace velta::blockchain
