#include "consensus/vote_actor.hpp"

#include <optional>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "node/node_identity.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"
#include "runtime/timer.hpp"
#include "util/env.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"

namespace velta::consensus {
namespace {

using CommandChannel = runtime::Channel<VoteCommand>;

void actor_apply(ConsensusManager& manager, VoteCommand& command) {
  std::visit(
      [&manager](auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, AddVote>) {
          c.reply.send(manager.consensus_add_vote(c.validator_key, c.slot, c.block_hash, c.stake, c.source_slot,
                                                  c.target_slot, c.validator, c.signature));
        } else if constexpr (std::is_same_v<T, AddBlock>) {
          (void)manager.consensus_add_block(c.block_hash, c.parent_hash, c.slot);
        } else if constexpr (std::is_same_v<T, UpdateFinalizedSlotAndHash>) {
          manager.update_finalized_slot_and_hash(c.finalized_hash, c.slot);
        } else if constexpr (std::is_same_v<T, VerifiedSnapshotForceResetFinality>) {
          manager.verified_snapshot_force_reset_finality(c.slot, c.block_hash);
        } else {
          manager.prune_consensus_data(c.slot);
        }
      },
      command);
}

runtime::Task<void> vote_actor_loop(ManagerHandle manager, std::shared_ptr<CommandChannel> channel) {
  VLOG_INFO(kLogTarget, "[VoteActor] started — serialising all ConsensusManager writes");
  while (true) {
    std::optional<VoteCommand> command = co_await channel->recv();
    if (!command) {
      VLOG_WARN(kLogTarget, "[VoteActor] channel closed — actor exiting");
      co_return;
    }
    auto guard = co_await manager->write();
    actor_apply(*guard, *command);
  }
}

runtime::Task<void> actor_awaited_delivery(std::shared_ptr<CommandChannel> channel, VoteCommand command,
                                           std::string label) {
  // Named before the co_await: GCC 12 may destroy a temporary built inside it twice.
  runtime::Task<bool> sending = channel->send(std::move(command));
  if (!co_await std::move(sending)) {
    VLOG_ERROR(kLogTarget, "[VoteActor] {}: awaited delivery failed (channel closed)", label);
  }
}

// Blocks the calling (non-runtime) thread until the channel takes the command or closes.
bool actor_blocking_send(CommandChannel& channel, VoteCommand command) {
  boost::asio::io_context ctx(1);
  std::optional<bool> accepted;
  runtime::detail::drive_context(ctx, runtime::detail::store_result(channel.send(std::move(command)), accepted), {});
  return accepted.value_or(false);
}

}  // namespace

const std::string& placeholder_genesis_hash() {
  static const std::string kPlaceholder(64, '0');
  return kPlaceholder;
}

ManagerHandle make_manager_handle(ConsensusManager manager) {
  return std::make_shared<runtime::RwLock<ConsensusManager>>(std::move(manager));
}

void ConsensusRegistry::set_global_consensus_manager(ManagerHandle manager) {
  VLOG_DEBUG(kLogTarget, "[CONSENSUS] set_global_consensus_manager CALLED! addr={}", fmt::ptr(manager.get()));
  std::lock_guard lock(mutex_);
  if (global_) {
    VLOG_DEBUG(kLogTarget, "[CONSENSUS] set_global_consensus_manager FAILED (Already set!)");
    return;
  }
  global_ = std::move(manager);
  VLOG_DEBUG(kLogTarget, "[CONSENSUS] set_global_consensus_manager SUCCESS");
}

ManagerHandle ConsensusRegistry::get_global_consensus_manager() const {
  std::lock_guard lock(mutex_);
  if (!global_) VLOG_DEBUG(kLogTarget, "[CONSENSUS] get_global_consensus_manager returning NONE!");
  return global_;
}

ManagerHandle ConsensusRegistry::register_global_consensus_manager(bool with_database, runtime::TaskGroup& tasks) {
  VLOG_INFO(kLogTarget, "VornicBft adaptive consensus threshold: {:.1f}% (will adapt to network size)", 51.0);
  ManagerHandle manager;
  {
    std::lock_guard lock(mutex_);
    manager = global_;
  }
  if (manager) {
    VLOG_WARN(kLogTarget, "[CONSENSUS INIT] Global ConsensusManager already set; reusing it for VornicBft");
  } else {
    manager = make_manager_handle(ConsensusManager(ConsensusManagerConfig{}, placeholder_genesis_hash()));
    if (with_database) {
      set_global_consensus_manager(manager);
      VLOG_INFO(kLogTarget, "[CONSENSUS INIT] Registered GLOBAL ConsensusManager (authoritative VornicBft, db=Some)");
    } else {
      VLOG_WARN(kLogTarget,
                "[CONSENSUS INIT] db=None (placeholder VornicBft) -> NOT registering global consensus manager");
    }
  }
  spawn_vote_actor(manager, tasks);
  VLOG_INFO(kLogTarget, "[CONSENSUS INIT] Vote Actor spawned for scalable ConsensusManager write access");
  return manager;
}

void ConsensusRegistry::spawn_vote_actor(ManagerHandle manager, runtime::TaskGroup& tasks) {
  auto channel = std::make_shared<CommandChannel>(VOTE_ACTOR_CHANNEL_CAPACITY);
  {
    std::lock_guard lock(mutex_);
    if (sender_) {
      VLOG_DEBUG(kLogTarget, "[VoteActor] already spawned — skipping");
      return;
    }
    sender_ = channel;
    tasks_ = &tasks;
  }
  if (!tasks.try_spawn(vote_actor_loop(std::move(manager), channel))) {
    VLOG_ERROR(kLogTarget, "[VoteActor] task group refused the actor; queued commands will wait");
  }
}

std::shared_ptr<ConsensusRegistry::CommandChannel> ConsensusRegistry::sender() const {
  std::lock_guard lock(mutex_);
  return sender_;
}

runtime::TaskGroup* ConsensusRegistry::tasks() const {
  std::lock_guard lock(mutex_);
  return tasks_;
}

runtime::Task<Result<bool>> ConsensusRegistry::submit_vote_to_actor(VoteSubmission vote) {
  auto channel = sender();
  if (!channel) co_return Err("vote actor not initialized");
  auto [reply, answer] = runtime::oneshot<Result<bool>>();
  const std::uint64_t slot = vote.slot;
  VoteCommand command = AddVote{std::move(vote.block_hash), std::move(vote.validator), std::move(vote.signature),
                                vote.validator_key, vote.slot, vote.stake, vote.source_slot, vote.target_slot,
                                std::move(reply)};
  if (auto queued = channel->try_send(std::move(command)); !queued) {
    if (queued.error() == runtime::TrySendError::closed) co_return Err("vote actor channel closed");
    VLOG_WARN(kLogTarget, "[VoteActor] channel full (capacity 10 000) — dropping vote for slot {}", slot);
    co_return Err("vote actor channel full");
  }
  runtime::Task<std::optional<Result<bool>>> waiting = answer.recv();
  auto outcome = co_await runtime::with_timeout(std::move(waiting), VOTE_REPLY_TIMEOUT);
  if (!outcome) co_return Err(fmt::format("vote actor backpressure for slot {}", slot));
  if (!*outcome) co_return Err("vote actor dropped reply channel");
  co_return std::move(**outcome);
}

void ConsensusRegistry::deliver_to_vote_actor_blocking(VoteCommand command, std::string_view label) {
  auto channel = sender();
  if (!channel) return;
  auto queued = channel->try_send(std::move(command));
  if (queued) return;
  if (queued.error() == runtime::TrySendError::closed) {
    VLOG_ERROR(kLogTarget, "[VoteActor] channel closed — cannot deliver {}", label);
    return;
  }
  if (runtime::Runtime::current() != nullptr) {
    // Never block a runtime thread: the actor may need it to make room.
    runtime::TaskGroup* group = tasks();
    if (group == nullptr || !group->try_spawn(actor_awaited_delivery(channel, std::move(command), std::string(label)))) {
      VLOG_ERROR(kLogTarget, "[VoteActor] {}: awaited delivery failed (task group refused the waiting task)", label);
    }
    return;
  }
  if (!actor_blocking_send(*channel, std::move(command))) {
    VLOG_ERROR(kLogTarget, "[VoteActor] {}: blocking delivery failed (channel closed)", label);
  }
}

void ConsensusRegistry::deliver_add_block(std::string block_hash, std::string parent_hash, std::uint64_t slot) {
  deliver_to_vote_actor_blocking(AddBlock{std::move(block_hash), std::move(parent_hash), slot}, "add_block");
}

void ConsensusRegistry::deliver_update_finalized_slot_and_hash(std::string finalized_hash, std::uint64_t slot) {
  deliver_to_vote_actor_blocking(UpdateFinalizedSlotAndHash{std::move(finalized_hash), slot},
                                 "update_finalized_slot_and_hash");
}

void ConsensusRegistry::deliver_verified_snapshot_force_reset_finality(std::string block_hash, std::uint64_t slot) {
  deliver_to_vote_actor_blocking(VerifiedSnapshotForceResetFinality{std::move(block_hash), slot},
                                 "verified_snapshot_force_reset_finality");
}

void ConsensusRegistry::queue_prune_consensus_data(std::uint64_t slot) {
  auto channel = sender();
  if (!channel) return;
  auto queued = channel->try_send(VoteCommand{PruneConsensusData{slot}});
  if (!queued && queued.error() == runtime::TrySendError::full) {
    VLOG_WARN(kLogTarget, "[VoteActor] channel full — dropping prune_consensus_data for slot {}", slot);
  }
}

bool ConsensusRegistry::fork_choice_authorizes_migration(const Hash32& block_hash) const {
  if (!expiring_lockout_enabled()) return false;
  const node::KeyPair own = node::clone_node_keypair();
  ValidatorId own_key{};
  std::copy(own.public_key.begin(), own.public_key.end(), own_key.begin());
  const std::string hash = util::hex_encode(block_hash);
  ManagerHandle manager = get_global_consensus_manager();
  if (!manager) return false;
  auto guard = manager->try_read();
  if (!guard) return false;
  return (*guard)->fork_choice.check_vote_switch(own_key, hash).has_value();
}

bool ConsensusRegistry::fork_choice_supermajority(const Hash32& block_hash, std::uint64_t total_stake) const {
  if (!expiring_lockout_enabled()) return true;
  const std::string hash = util::hex_encode(block_hash);
  ManagerHandle manager = get_global_consensus_manager();
  if (!manager) return false;
  auto guard = manager->try_read();
  if (!guard) return false;
  if (total_stake == 0) return false;
  const ForkChoice& fc = (*guard)->fork_choice;
  unsigned __int128 sum = 0;
  for (const auto& [validator, state] : fc.vote_states()) {
    if (state.confirmation_count > 7 && fc.is_ancestor(hash, state.last_voted_hash)) sum += state.stake;
  }
  const unsigned __int128 bound = (static_cast<unsigned __int128>(total_stake) * 2 + 2) / 3;
  return sum >= bound;
}

std::size_t ConsensusRegistry::queued_commands() const {
  auto channel = sender();
  return channel ? channel->size() : 0;
}

ConsensusRegistry& consensus_registry() {
  static ConsensusRegistry registry;
  return registry;
}

runtime::Task<std::uint64_t> attested_weight(const ManagerHandle& manager, std::uint64_t slot, std::string hash,
                                             runtime::Duration timeout) {
  if (!manager) co_return 0;
  auto guard = co_await runtime::read_lock_with_timeout(*manager, timeout);
  if (!guard) co_return 0;
  co_return (*guard)->attested_weight(slot, hash);
}

bool expiring_lockout_enabled() { return util::truthy_switch_strict("VELTA_EXPIRING_LOCKOUT"); }

}  // namespace velta::consensus
