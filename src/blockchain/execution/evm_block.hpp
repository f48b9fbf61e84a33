#pragma once
// EVM work of a block. Consensus rules:
// - Raw EVM transactions carry, per sender, a gap-free run of nonces in block order starting
//   at the sender's stored nonce (check_evm_nonce).
// - The EVM view is seeded with the block's working native balances (tessel x 10^9 plus the
//   stored wei remainder) for every account the native part loaded, so the EVM never spends a
//   balance the native part already moved.
// - In block order, each EvmContract transaction runs through the interpreter (gas price 0,
//   CHAINID the network's, NUMBER the slot, TIMESTAMP the block's, the other block fields 0)
//   and then pays the flat charge of 21,000 gas at 1 gwei, floored at zero; each EvmTransfer
//   sets its sender's nonce to the raw nonce + 1 in the same view.
// - The block's EVM changes are one record per changed address in ascending order (Destroyed
//   before a later re-creation), each followed by its changed slots ascending; the native
//   accounts the view changed take its final tessel balance.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "blockchain/block.hpp"
#include "blockchain/execution/execution_context.hpp"
#include "storage/store.hpp"
#include "util/result.hpp"

namespace velta::blockchain {

inline constexpr std::uint64_t kEvmMinGasLimit = 21'000;
inline constexpr std::uint64_t kEvmMaxGasLimit = 30'000'000;

// VELTA_EVM_ACTIVATION_SLOT (trimmed); unset: 0 with VELTA_EVM_FULL on, else never.
std::uint64_t block_evm_activation_slot();
bool evm_active_at(std::uint64_t slot);

// The stored nonce of a sender key ("0x" + 40 hex digits, lower case); 0 on any failure.
std::uint64_t read_onchain_evm_nonce(const storage::Store& db, std::string_view sender_key);

Status check_evm_nonce(const std::vector<transaction::Transaction>& txs, const std::set<std::string>& skip,
                       const storage::Store& db);

// Block production's side of the nonce rule, on the candidate list in place: each sender's EVM
// transactions take the sender's positions in ascending nonce order (stable); then, from the
// stored nonce on, a gap defers the transaction and every later one of that sender, and a used
// nonce drops it. Undecodable EVM transactions stay. `changed`: something dropped or reordered.
struct EvmNonceFilterOutcome {
  std::vector<transaction::Transaction> deferred;
  bool changed = false;
};
EvmNonceFilterOutcome evm_nonce_filter(const storage::Store& db, std::uint64_t slot,
                                       std::vector<transaction::Transaction>& txs);

// Runs the block's EVM transactions into ctx.evm_changes and ctx.evm_logs; refuses nothing.
void run_block_evm(ExecutionContext& ctx, const Block& block, const std::shared_ptr<const storage::Store>& db,
                   const std::vector<std::string>& tx_hashes);

}  // namespace velta::blockchain
