#pragma once
// Per-block state revert for rollback: reads the block's undo record (undo_log, keyed by the
// block hash) and puts back what the block changed, in the stores and in memory. The rollback
// calls it once per removed block, highest index first, holding the chain write lock.
//
// A revert that cannot restore the prior state (no record or one that does not decode, a
// missing family, a failed batch write, a staking revert that fails) marks account state
// untrusted and requests the emergency resync, so that store and memory are not left apart
// unnoticed.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "blockchain/block.hpp"
#include "blockchain/state/chain_state.hpp"
#include "blockchain/undo_block.hpp"
#include "runtime/task.hpp"
#include "staking/stake_records.hpp"
#include "storage/database.hpp"
#include "util/result.hpp"

namespace velta::blockchain {

using StakingKey = std::array<std::uint8_t, 32>;

// The staking operations the revert replays. The node registers the staking manager's
// (StakingManagerUndo) once it exists; before that the revert skips the staking ops.
class UndoStakingManager {
 public:
  virtual ~UndoStakingManager() = default;
  virtual runtime::Task<Status> schedule_delegation(StakingKey delegator, StakingKey validator, std::uint64_t amount,
                                                    std::uint64_t slot) = 0;
  virtual runtime::Task<Status> begin_unstake(StakingKey delegator, StakingKey validator, std::uint64_t amount,
                                              std::uint64_t slot) = 0;
  // Removes the validator's registration record and its self-delegation.
  virtual runtime::Task<Status> remove_validator_registration(std::string validator, std::uint64_t stake) = 0;
};
// The staking manager's delegation and unstaking, and the removal of a validator's registration
// records (meta, self-delegation, activation queue, total) from its database.
class StakingManagerUndo : public UndoStakingManager {
 public:
  explicit StakingManagerUndo(std::shared_ptr<const staking::StakingManager> manager) : manager_(std::move(manager)) {}
  runtime::Task<Status> schedule_delegation(StakingKey delegator, StakingKey validator, std::uint64_t amount,
                                            std::uint64_t slot) override;
  runtime::Task<Status> begin_unstake(StakingKey delegator, StakingKey validator, std::uint64_t amount,
                                      std::uint64_t slot) override;
  runtime::Task<Status> remove_validator_registration(std::string validator, std::uint64_t stake) override;

 private:
  std::shared_ptr<const staking::StakingManager> manager_;
};

// The registered manager, or nullptr.
std::shared_ptr<UndoStakingManager> undo_staking_manager();
void set_undo_staking_manager(std::shared_ptr<UndoStakingManager> manager);

// The undo record's stored bytes and back.
Result<Bytes> encode_undo_block(const UndoBlock& undo);
Result<UndoBlock> decode_undo_block(ByteView bytes);

// Reverts one block (see above). Deletes the block's confirmed transactions; with a record,
// restores the prior accounts and EVM state in the same batch, then the in-memory accounts
// (marked dirty) and the chain's balance table, then replays the staking ops. Without a
// record, evicts the leader, senders and recipients from ACCOUNTS.
runtime::Task<void> revert_block_state(const ChainWriteGuard& chain, std::shared_ptr<const storage::Database> database,
                                       const Block& block);

}  // namespace velta::blockchain
