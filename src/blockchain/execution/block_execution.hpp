#pragma once
// Turns a block into its effects on the ledger: the block-level checks, the account loads,
// sequential application, the delta hash and the chained state root. Reads storage and the
// chain state and writes neither; a refused block leaves no trace. The entries are
// asynchronous: account loads run concurrently, storage work runs on the blocking pool.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "blockchain/block.hpp"
#include "blockchain/block_apply_result.hpp"
#include "blockchain/error.hpp"
#include "blockchain/execution/execution_context.hpp"
#include "blockchain/state/chain_state.hpp"
#include "blockchain/state/tx_dedup_window.hpp"
#include "runtime/task.hpp"
#include "storage/database.hpp"
#include "transaction/transaction.hpp"

namespace velta::contract {
class ContractStore;
}

namespace velta::blockchain {

class LumetPipeline;

// Loads one account's stored state (a zero balance when the account was never stored).
using AsyncAccountLoader = std::function<runtime::Task<Result<AccountDelta, BlockchainError>>(std::string address)>;

// At most this many account loads of one block run at the same time.
inline constexpr std::size_t kAccountLoadFanOut = 16;

// What execution asks of other subsystems. Every function member must be set; `chain` may be
// null (the recent-blockhash rule then looks anchors up in the database only).
struct BlockExecutionServices {
  std::shared_ptr<const storage::Database> database;
  std::shared_ptr<ChainLock> chain;
  AsyncAccountLoader load_account;
  // The admission rule for a transaction's recent_blockhash, with the block's slot as the
  // current slot and the in-block flag set; `chain` is the chain state under its read lock, or
  // null. Runs on the blocking pool.
  std::function<BlockchainStatus(const transaction::Transaction&, std::uint64_t slot, const Blockchain* chain)>
      validate_recent_blockhash;
  // One signature verification per transaction, in block-validation mode.
  std::function<BlockchainStatus(const transaction::Transaction&, std::uint64_t slot)> verify_transaction;
  // The leader the slot driver activated for a slot; none falls back to the stored schedule.
  std::function<std::optional<std::string>(std::uint64_t slot)> activated_leader_for_slot;
  // Digest of the replicated staking state, taken from the staking activation slot on.
  std::function<Result<Hash32, BlockchainError>(const storage::Database&)> staking_state_digest;
  AncestorTxCache* dedup_cache = nullptr;
  // Deployed contracts; none leaves contract transactions paying without effect.
  std::shared_ptr<contract::ContractStore> contracts;
  // The Tarsel scheduler; none takes the registered one (tarsel_scheduler_handle).
  std::shared_ptr<LumetPipeline> scheduler;
};

struct BlockExecutionOptions {
  const Block* parent = nullptr;
  bool check_db_replay = false;
  bool pre_verified = false;
  bool state_root_override = false;  // never honoured
  // The Lumet execution mode handed to the Tarsel gate: forced on, or unset.
  bool lumet_forced = false;
};

// VELTA_LUMET_SHADOW is "1" or, in any letter case, "true"; read at every call.
bool lumet_shadow_enabled();
// VELTA_LUMET_CONSENSUS, the same grammar, read at every call.
bool lumet_consensus_enabled();
bool lumet_switch_on(const std::optional<std::string>& value);
// The Tarsel gate: the forced Lumet mode, else the consensus switch. The wavefront path runs
// when the gate allows it and a scheduler exists; the sequential path otherwise.
bool tarsel_gate_allows(const BlockExecutionOptions& options);

// The entry of intake, the block store and the commit pipeline. With the Lumet shadow on, an
// accepted block with transactions runs a second time with the Lumet mode forced on and the
// two outcomes are compared in the log; the first result is returned.
runtime::Task<Result<BlockApplyResult, BlockchainError>> apply_block(const Block& block, BlockExecutionOptions options,
                                                                     const BlockExecutionServices& services);
// The entry of ledger replay and catch-up. A request to tolerate a state-root mismatch is
// refused through the recovery gate and changes nothing.
runtime::Task<Result<BlockApplyResult, BlockchainError>> apply_block_for_sync(const Block& block,
                                                                              BlockExecutionOptions options,
                                                                              bool tolerate_state_root_mismatch,
                                                                              const BlockExecutionServices& services);

// An account loader for code on the blocking pool: each load runs `loader` on `ex` and waits
// for it. Never call it on one of `ex`'s own threads.
AccountLoader block_exec_blocking_loader(boost::asio::any_io_executor ex, AsyncAccountLoader loader);

runtime::Task<Result<BlockApplyResult, BlockchainError>> execute_block_transactions(
    const Block& block, BlockExecutionOptions options, const BlockExecutionServices& services);

// Every transaction's recent_blockhash; the first rejection refuses the block. `chain` is the
// chain state under its read lock, or null. Blocking.
BlockchainStatus check_block_recent_blockhashes(const Block& block, const BlockExecutionServices& services,
                                                const Blockchain* chain);

// meta_cf holds "snapshot_permanent_tx:v1:" + hash for transactions a restored snapshot contains.
std::string snapshot_permanent_tx_key(std::string_view tx_hash);
bool is_snapshot_permanent_tx(const storage::Database& db, std::string_view tx_hash);

// Counts one refusal of the recovery gate and writes its line.
void recovery_mode_refuse(std::string_view label, std::string_view detail);
std::uint64_t recovery_mode_refusals();

}  // namespace velta::blockchain
