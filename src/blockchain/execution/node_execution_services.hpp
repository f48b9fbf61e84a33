#pragma once
// Block execution bound to the node's own services: the account store, the chain state and
// the main database. The node and the start-up replay execute blocks through these bindings.
#include <cstdint>
#include <memory>
#include <string>

#include "blockchain/execution/block_execution.hpp"
#include "blockchain/state/account_state_check.hpp"

namespace velta::blockchain {

// The recent-blockhash rule for a transaction inside a block at `slot`: the anchor is sought
// among the blocks of `chain` (the chain state under its read lock) when given, otherwise by
// hash in `db`. Blocking.
BlockchainStatus validate_block_tx_recent_blockhash(const transaction::Transaction& tx, std::uint64_t slot,
                                                    const Blockchain* chain, const storage::Database& db);

// An account's state through the account store (ACCOUNTS, else the accounts family; a key
// never stored reads as balance 0). A read or decoding error is returned, nothing cached.
runtime::Task<Result<AccountDelta, BlockchainError>> load_account_for_execution(
    std::string address, std::shared_ptr<const storage::Database> db);

// Digest of the stored validator totals ("val_total:" rows of `stakes`, each key base58 of 32
// bytes): the non-zero totals sorted by validator key, BLAKE3 over "VELTA_STAKE_TABLE_V1", the
// entry count and each 32-byte key with its stake (count and stakes u64 little-endian). A row
// whose key or value is malformed is skipped with a warning; an iterator error is returned.
Result<Hash32, BlockchainError> staking_state_digest(const storage::Database& db);

// The check of an EVM wrapper (EvmTransfer, EvmContract) against the raw EVM transaction it
// carries, given by the ingress at start-up; until then such a wrapper fails verification.
void set_evm_wrapper_check(std::function<Status(const transaction::Transaction&)> check);

// Every service bound to the node: the account store over `database`, the recent-blockhash
// rule over `chain` and `database`, one signature verification per transaction, no activated
// leader (the stored schedule decides), the stored staking digest, the process-wide dedup
// window.
BlockExecutionServices node_block_execution_services(std::shared_ptr<const storage::Database> database,
                                                     std::shared_ptr<ChainLock> chain);

// Block execution for the start-up account replay: apply_block_for_sync over the node's
// services with the replay's options (no ancestor de-duplication, expiry checked in place of
// signatures, no state-root tolerance), the previous replayed block as the parent.
ReplayBlockExecutor startup_replay_block_executor(std::shared_ptr<const storage::Database> database,
                                                  std::shared_ptr<ChainLock> chain);

}  // namespace velta::blockchain
