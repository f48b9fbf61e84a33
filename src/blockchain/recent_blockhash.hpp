#pragma once
// The validity window of a transaction: a known, recent anchor block (`recent_blockhash`)
// and a `last_valid_slot` that is set, not passed and not too far ahead; plus the gate that
// keeps staking transactions out until staking is part of the atomic block delta.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "blockchain/block.hpp"
#include "blockchain/error.hpp"
#include "transaction/transaction.hpp"
#include "util/result.hpp"

namespace velta::blockchain {

// `last_valid_slot` may lie at most this many slots after the current slot (admission only).
inline constexpr std::uint64_t kMaxValidityWindowSlots = 2'112;
// The current slot may lie at most this many slots after the anchor block's slot.
inline constexpr std::uint64_t kAnchorLifetimeSlots = 2'048;

// The slot of the block whose hash is the given 64 lowercase hex digits, or nothing.
using AnchorSlotLookup = std::function<std::optional<std::uint64_t>(std::string_view hash_hex)>;

struct RecentBlockhashContext {
  // At admission the node's current slot; for a block, the block's slot.
  std::uint64_t current_slot = 0;
  // The chain state's in-memory blocks (see find_anchor_slot); empty when not at hand.
  AnchorSlotLookup chain;
  // Block lookup by hash in the main database (blocking); empty without a database.
  AnchorSlotLookup database;
};

// The slot of the newest block in `chain` (blocks oldest first) whose hash text is `hash_hex`.
template <class Blocks>
std::optional<std::uint64_t> find_anchor_slot(std::string_view hash_hex, const Blocks& chain) {
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (it->hash == hash_hex) return it->slot;
  }
  return std::nullopt;
}

inline constexpr const char* kStakingActivationVar = "VELTA_STAKING_ATOMIC_ACTIVATION_SLOT";

// VELTA_STAKING_ATOMIC_ACTIVATION_SLOT at each call: trimmed unsigned decimal with an
// optional "+"; unset, empty or not a number gives never (the largest u64).
std::uint64_t staking_atomic_activation_slot();
std::uint64_t parse_staking_activation_slot(const std::optional<std::string>& value);

// Runs check_tx_canonical_limits (its error passes unchanged), then the staking gate and
// the window checks; every refusal is a Validation error. `in_block` (the transaction is
// checked as part of a block) lifts the limit on how far ahead `last_valid_slot` may lie.
Result<void, BlockchainError> validate_recent_blockhash(const transaction::Transaction& tx,
                                                        const RecentBlockhashContext& context, bool in_block);

}  // namespace velta::blockchain
