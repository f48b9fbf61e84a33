#include "blockchain/recent_blockhash.hpp"

#include <algorithm>
#include <limits>

#include <fmt/core.h>

#include "blockchain/tx_canonical_limits.hpp"
#include "util/env.hpp"
#include "util/hex.hpp"

namespace velta::blockchain {
namespace {

using transaction::TransactionType;

Unexpected<BlockchainError> window_refusal(std::string text) {
  return Err(BlockchainError(BlockchainErrorKind::Validation, std::move(text)));
}

// Staking types outside the atomic block delta: always refused, or refused until the
// activation slot.
std::optional<bool> window_staking_always_refused(TransactionType type) {
  switch (type) {
    case TransactionType::StakeUndelegate:
    case TransactionType::ValidatorExit:
    case TransactionType::WithdrawStake:
      return true;
    case TransactionType::StakeDelegate:
    case TransactionType::RegisterValidator:
      return false;
    default:
      return std::nullopt;
  }
}

}  // namespace

std::uint64_t parse_staking_activation_slot(const std::optional<std::string>& value) {
  constexpr std::uint64_t never = std::numeric_limits<std::uint64_t>::max();
  if (!value) return never;
  return util::parse_unsigned_u64(util::trim_ascii(*value)).value_or(never);
}

std::uint64_t staking_atomic_activation_slot() {
  return parse_staking_activation_slot(util::env_text(kStakingActivationVar));
}

Result<void, BlockchainError> validate_recent_blockhash(const transaction::Transaction& tx,
                                                        const RecentBlockhashContext& context, bool in_block) {
  if (auto limits = check_tx_canonical_limits(tx); !limits) return Err(std::move(limits).error());

  const std::uint64_t current = context.current_slot;
  if (auto always = window_staking_always_refused(tx.transaction_type)) {
    const std::uint64_t activation = staking_atomic_activation_slot();
    bool active = activation != std::numeric_limits<std::uint64_t>::max() && current >= activation;
    if (*always || !active) {
      return window_refusal(fmt::format(
          "staking transaction {} is disabled: staking state is not yet part of the atomic canonical block delta",
          transaction::to_string(tx.transaction_type)));
    }
  }

  if (tx.last_valid_slot == 0) return window_refusal("tx missing last_valid_slot (never-expiring tx forbidden)");
  if (tx.last_valid_slot < current) {
    return window_refusal(fmt::format("tx expired: current_slot {} > last_valid_slot {}", current, tx.last_valid_slot));
  }
  if (!in_block && tx.last_valid_slot - current > kMaxValidityWindowSlots) {
    return window_refusal(fmt::format("tx last_valid_slot {} exceeds max window (+{}) from current_slot {}",
                                      tx.last_valid_slot, kMaxValidityWindowSlots, current));
  }
  if (std::all_of(tx.recent_blockhash.begin(), tx.recent_blockhash.end(), [](std::uint8_t b) { return b == 0; })) {
    return window_refusal("tx recent_blockhash is zero (not a valid anchor outside genesis)");
  }

  const std::string hash_hex = util::hex_encode(tx.recent_blockhash);
  std::optional<std::uint64_t> anchor;
  if (context.chain) anchor = context.chain(hash_hex);
  if (!anchor && context.database) anchor = context.database(hash_hex);
  if (!anchor) {
    return window_refusal(
        fmt::format("tx recent_blockhash {}.. is not a known canonical block", std::string_view(hash_hex).substr(0, 16)));
  }
  if (current < *anchor) {
    return window_refusal(
        fmt::format("tx recent_blockhash anchor_slot {} is in the future of current_slot {}", *anchor, current));
  }
  if (current - *anchor > kAnchorLifetimeSlots) {
    return window_refusal(fmt::format("tx recent_blockhash anchor_slot {} stale: current_slot {} exceeds lifetime {}",
                                      *anchor, current, kAnchorLifetimeSlots));
  }
  return {};
}

}  // namespace velta::blockchain
