#pragma once
// Signature checks of many transactions at once, one verdict per transaction with the same
// outcome the single check (verify_native_signature, verify_evm_wrapper) gives.
#include <cstdint>
#include <span>
#include <vector>

#include "transaction/signature.hpp"
#include "transaction/transaction.hpp"
#include "util/result.hpp"

namespace velta::tx_fabric {

// One result per transaction, in input order. EVM wrappers and secp256k1 keys go through
// their single checks; memo hits settle the rest without verification; the remaining Ed25519
// signatures are verified together (each strictly, spread over the CPU workers), and only
// the ones that fail are checked again singly over both signing forms ("signature
// verification failed" when that fails too). `gate` with `slot` at or past the compact
// activation slot selects the compact message first. Synchronous and CPU-bound.
std::vector<Status> verify_transaction_batch(std::span<const transaction::Transaction> txs, bool gate,
                                             std::uint64_t slot, transaction::SigMemo& memo);
inline std::vector<Status> verify_transaction_batch(std::span<const transaction::Transaction> txs, bool gate,
                                                    std::uint64_t slot) {
  return verify_transaction_batch(txs, gate, slot, transaction::SIG_MEMO());
}

}  // namespace velta::tx_fabric
