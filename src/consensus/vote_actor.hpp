#pragma once
// How the node reaches its one consensus manager: the process-wide slot that holds it, its
// registration when the BFT engine is built, and the vote actor, the single task that applies
// every queued change under the manager's write lock so that vote submitters never wait for
// the lock themselves. Also the two fork-choice questions the engine asks without waiting.
//
// The manager is shared as a handle to a fair asynchronous read/write lock around it; every
// holder (the slot, the engine, the actor) points at the same lock.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "consensus/manager.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"

namespace velta::runtime {
class TaskGroup;
}

namespace velta::consensus {

inline constexpr std::size_t VOTE_ACTOR_CHANNEL_CAPACITY = 10000;
inline constexpr std::chrono::seconds VOTE_REPLY_TIMEOUT{30};
inline constexpr std::chrono::milliseconds STORE_CM_WRITE_TIMEOUT{250};
// The genesis of a manager built by the registration: 64 "0"; start-up replaces it.
const std::string& placeholder_genesis_hash();

using ManagerHandle = std::shared_ptr<runtime::RwLock<ConsensusManager>>;
ManagerHandle make_manager_handle(ConsensusManager manager);

struct AddVote {
  std::string block_hash;
  std::string validator;  // 64 lowercase hex of the key
  std::string signature;  // base58
  ValidatorId validator_key{};
  std::uint64_t slot = 0;
  std::uint64_t stake = 0;
  std::uint64_t source_slot = 0;
  std::uint64_t target_slot = 0;
  runtime::OneShotSender<Result<bool>> reply;
};
struct AddBlock {
  std::string block_hash;
  std::string parent_hash;
  std::uint64_t slot = 0;
};
struct UpdateFinalizedSlotAndHash {
  std::string finalized_hash;
  std::uint64_t slot = 0;
};
struct VerifiedSnapshotForceResetFinality {
  std::string block_hash;
  std::uint64_t slot = 0;
};
struct PruneConsensusData {
  std::uint64_t slot = 0;
};
using VoteCommand =
    std::variant<AddVote, AddBlock, UpdateFinalizedSlotAndHash, VerifiedSnapshotForceResetFinality, PruneConsensusData>;

// One vote for submit_vote_to_actor.
struct VoteSubmission {
  std::string block_hash;
  std::string validator;
  std::string signature;
  ValidatorId validator_key{};
  std::uint64_t slot = 0;
  std::uint64_t stake = 0;
  std::uint64_t source_slot = 0;
  std::uint64_t target_slot = 0;
};

class ConsensusRegistry {
 public:
  ConsensusRegistry() = default;
  ConsensusRegistry(const ConsensusRegistry&) = delete;
  ConsensusRegistry& operator=(const ConsensusRegistry&) = delete;

  // Fills the global slot once; a later handle is dropped.
  void set_global_consensus_manager(ManagerHandle manager);
  // The registered manager, or null.
  ManagerHandle get_global_consensus_manager() const;

  // The step of the engine's construction: reuses the registered manager or builds one with
  // the placeholder genesis (registered only for an engine with a database), and starts the
  // actor in `tasks` once. Returns the manager the engine keeps.
  ManagerHandle register_global_consensus_manager(bool with_database, runtime::TaskGroup& tasks);
  // Starts the actor for `manager` in `tasks` unless an actor runs already. Deliveries that
  // must wait for room in the channel later run as tasks of the same group.
  void spawn_vote_actor(ManagerHandle manager, runtime::TaskGroup& tasks);

  // Queues the vote without waiting and waits at most VOTE_REPLY_TIMEOUT for the manager's
  // answer. Errors: "vote actor not initialized", "vote actor channel full", "vote actor
  // channel closed", "vote actor dropped reply channel", "vote actor backpressure for slot {}".
  runtime::Task<Result<bool>> submit_vote_to_actor(VoteSubmission vote);

  // Queues a command that must not be lost: at once when there is room; otherwise a runtime
  // thread hands the wait to a task and returns, a plain thread blocks until there is room.
  void deliver_to_vote_actor_blocking(VoteCommand command, std::string_view label);
  // The wrappers; without an actor each drops its command silently.
  void deliver_add_block(std::string block_hash, std::string parent_hash, std::uint64_t slot);
  void deliver_update_finalized_slot_and_hash(std::string finalized_hash, std::uint64_t slot);
  void deliver_verified_snapshot_force_reset_finality(std::string block_hash, std::uint64_t slot);
  // Tries once; a full channel drops the prune with a warning.
  void queue_prune_consensus_data(std::uint64_t slot);

  // Asked by the tower rule: does fork choice let this node's vote move to the block? No when
  // the expiring-lockout switch is off, no manager is registered or its lock is busy.
  bool fork_choice_authorizes_migration(const Hash32& block_hash) const;
  // Asked by the finalization check: do validators with more than 7 confirmations holding at
  // least two thirds of `total_stake` vote for the block or a descendant? True when the
  // expiring-lockout switch is off.
  bool fork_choice_supermajority(const Hash32& block_hash, std::uint64_t total_stake) const;

  // Commands waiting in the actor's channel (0 without an actor).
  std::size_t queued_commands() const;

 private:
  using CommandChannel = runtime::Channel<VoteCommand>;
  std::shared_ptr<CommandChannel> sender() const;
  runtime::TaskGroup* tasks() const;

  mutable std::mutex mutex_;  // guards the three cells; never held across a suspension
  ManagerHandle global_;
  std::shared_ptr<CommandChannel> sender_;
  runtime::TaskGroup* tasks_ = nullptr;
};

// The process-wide registry, and its operations under their usual names.
ConsensusRegistry& consensus_registry();
inline ManagerHandle get_global_consensus_manager() { return consensus_registry().get_global_consensus_manager(); }

// ConsensusManager::attested_weight under the manager's read lock taken within `timeout`;
// 0 without a manager or when the lock is not obtained in time.
runtime::Task<std::uint64_t> attested_weight(const ManagerHandle& manager, std::uint64_t slot, std::string hash,
                                             runtime::Duration timeout = std::chrono::milliseconds(300));

// VELTA_EXPIRING_LOCKOUT trimmed is exactly "1", "true", "TRUE", "yes" or "YES"; read at every call.
bool expiring_lockout_enabled();

}  // namespace velta::consensus
