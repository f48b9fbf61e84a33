#include "node/assembly/consensus_state.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "blockchain/chain_head_snapshot.hpp"
#include "consensus/vote_actor.hpp"
#include "node/log_target.hpp"
#include "node/node_id.hpp"
#include "node/node_identity.hpp"
#include "runtime/closing_channel.hpp"
#include "runtime/task_group.hpp"
#include "runtime/timer.hpp"
#include "util/base58.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "vornic/engine/rehydrate.hpp"
#include "vornic/engine/tower_persistence.hpp"
#include "vornic/validator_directory.hpp"

namespace velta::node {
namespace {

const std::string kConsensusEmptyGenesisHash(64, '0');

std::uint64_t consensus_state_wall_clock_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string_view consensus_identity_prefix(const std::string& text) { return vornic::hash_prefix(text, 12); }

// The genesis validators of the shared set, in set order, as (key, stake).
runtime::Task<std::vector<std::pair<consensus::ValidatorId, std::uint64_t>>> consensus_genesis_validator_list(
    runtime::RwLock<genesis::ValidatorSet>& set) {
  std::vector<std::pair<consensus::ValidatorId, std::uint64_t>> list;
  auto guard = co_await set.read();
  for (const auto& v : guard->validators) list.emplace_back(v.public_key, v.stake);
  co_return list;
}

runtime::Task<ChainHeadSummary> consensus_read_chain_head(blockchain::ChainLock& chain) {
  auto guard = co_await chain.read();
  ChainHeadSummary head;
  head.latest_hash = blockchain::get_latest_hash(guard);
  head.height = guard->highest_index;
  head.current_slot = guard->current_slot;
  head.tip_slot = guard->chain.empty() ? 0 : guard->chain.back().slot;
  head.finalized_slot = guard->finalized_slot;
  head.taken_at_ms = consensus_state_wall_clock_ms();
  co_return head;
}

}  // namespace

std::string validator_data_dir() {
  const std::string base = util::env_text("VELTA_DATA_DIR").value_or("./data");
  return fmt::format("{}/validator_{}/{}", base, node_pubkey_b58(), "tower_state.bin");
}

runtime::Task<std::string> genesis_hash_for_consensus(blockchain::ChainLock& chain) {
  auto guard = co_await chain.write();
  if (guard->chain.empty()) {
    VLOG_WARN(kLogTarget, "⚠️ [GENESIS CHECK] Blockchain is empty (No Genesis Block)");
    co_return kConsensusEmptyGenesisHash;
  }
  std::string hash = guard->chain.front().hash;
  VLOG_INFO(kLogTarget, "🧬 [GENESIS CHECK] Genesis Hash: {}", hash);
  co_return hash;
}

void log_identity_check(const std::string& identity, const std::string& node_id, bool genesis_validator) {
  if (genesis_validator) {
    VLOG_INFO(kLogTarget,
              "✅ [IDENTITY CHECK] Voting identity {} matches a genesis validator — votes will carry stake weight",
              consensus_identity_prefix(identity));
    return;
  }
  VLOG_ERROR(kLogTarget,
             "🚨🚨🚨 [IDENTITY MISMATCH] Voting identity {} does NOT match any genesis validator! Votes will be "
             "attributed to a ghost identity with minimal/zero stake. Finalization WILL FAIL. Check "
             "config.identity.keypair_path points to the correct keypair file.",
             consensus_identity_prefix(identity));
  if (node_id != identity) {
    VLOG_ERROR(kLogTarget, "🚨 [IDENTITY MISMATCH] config.node_id={} but vote_keypair produces {}",
               consensus_identity_prefix(node_id), consensus_identity_prefix(identity));
  }
}

runtime::Task<void> restore_tower_state(vornic::VornicBft& engine, const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    VLOG_DEBUG(kLogTarget, "📭 [VORNIC] No persisted tower state at {}, starting fresh", path);
    co_return;
  }
  Status restored;
  try {
    restored = co_await vornic::decode_tower_snapshot(engine, path);
  } catch (const std::exception& e) {
    // A read that throws (the path is a directory, say) is a failed read like any other.
    if (runtime::is_cancellation(std::current_exception())) throw;
    restored = Err(fmt::format("read tower snapshot {}: {}", path, e.what()));
  }
  if (!restored) {
    VLOG_WARN(kLogTarget, "⚠️ [VORNIC] Failed to restore tower state from {}: {}", path, restored.error());
    co_return;
  }
  VLOG_INFO(kLogTarget, "🗂️ [VORNIC] Restored tower state from {}", path);
}

std::size_t replay_chain_into_fork_choice(consensus::ConsensusManager& manager, const blockchain::Blockchain& chain) {
  if (chain.chain.empty()) {
    VLOG_WARN(kLogTarget, "⚠️ [CONSENSUS REHYDRATE] Blockchain chain is empty, nothing to replay.");
    return 0;
  }
  VLOG_INFO(kLogTarget, "🔄 [CONSENSUS REHYDRATE] Replaying {} blocks into ForkChoice...", chain.chain.size());
  std::size_t added = 0;
  for (const auto& block : chain.chain) {
    auto st = manager.consensus_add_block(block.hash, block.previous_hash, block.slot);
    if (st) {
      ++added;
    } else if (block.index != 0) {
      VLOG_WARN(kLogTarget, "⚠️ [CONSENSUS REHYDRATE] Failed to add block {}: {}", block.index, st.error());
    }
  }
  VLOG_INFO(kLogTarget, "✅ [CONSENSUS REHYDRATE] Successfully replayed {} blocks into ForkChoice.", added);
  return added;
}

runtime::Task<void> finalization_forwarder(std::shared_ptr<FinalizationChannel> engine_events,
                                           std::shared_ptr<FinalizationChannel> main_events) {
  VLOG_INFO(kLogTarget, "🔥 [FINALIZATION FORWARDER] Started - waiting for VornicBft finalization events");
  for (;;) {
    auto next = co_await engine_events->recv();
    if (!next) break;
    auto [slot, hash] = std::move(*next);
    VLOG_DEBUG(kLogTarget, "🔥 [FINALIZATION FORWARDER] Received finalization for slot {} hash {}", slot,
              vornic::hash_prefix(hash, 8));
    vornic::FinalizationEvent event{slot, std::move(hash)};
    const bool sent = co_await main_events->send(std::move(event));
    if (sent) {
      VLOG_DEBUG(kLogTarget, "🔥 [FINALIZATION FORWARDER] Successfully forwarded slot {} to main finalization receiver",
                slot);
    } else {
      VLOG_INFO(kLogTarget, "⚠️ Finalization forwarder: failed to send enriched event for slot {}: {}", slot,
                "channel closed");
    }
  }
  VLOG_INFO(kLogTarget, "ℹ️ Finalization forwarder exiting: vornic channel closed");
}

std::size_t prune_proposed_blocks(storage::ProposedBlocksBySlot& proposed) {
  if (proposed.size() <= kProposedBlocksCleanupThreshold) return 0;
  const std::size_t before = proposed.size();
  // Keys are ordered numerically: everything below the 100th-highest slot goes.
  auto keep_from = std::next(proposed.begin(), static_cast<std::ptrdiff_t>(before - kProposedBlocksKeepSlots));
  proposed.erase(proposed.begin(), keep_from);
  const std::size_t removed = before - proposed.size();
  if (removed > 0) {
    VLOG_INFO(kLogTarget, "🧹 [PROPOSED_BLOCKS] Cleaned up {} old entries. Size: {} -> {}", removed, before,
              proposed.size());
  }
  return removed;
}

runtime::Task<void> proposed_blocks_cleanup(storage::ProposedBlocks& proposed) {
  runtime::Interval every(co_await boost::asio::this_coro::executor, kProposedBlocksCleanupPeriod);
  for (;;) {
    co_await every.tick();
    auto guard = co_await proposed.write();
    prune_proposed_blocks(*guard);
  }
}

runtime::Task<ConsensusState> init_consensus_state(std::shared_ptr<storage::Database> database,
                                                   std::shared_ptr<network::PeerManager> peer_manager,
                                                   storage::DbWriterSender writer, ValidatorSetHandle validator_set,
                                                   std::shared_ptr<blockchain::ChainLock> chain_state,
                                                   std::shared_ptr<contract::ContractStore> contract_storage,
                                                   std::shared_ptr<ShredExecutionAdapter> shred_adapter,
                                                   runtime::TaskGroup& tasks) {
  auto consensus_store = std::make_shared<ConsensusStore>(database);
  auto engine_channel = runtime::closing_channel<vornic::FinalizationEvent>(kFinalizationChannelCapacity);
  auto main_channel = runtime::closing_channel<vornic::FinalizationEvent>(kFinalizationChannelCapacity);
  auto tick_channel = runtime::closing_channel<vornic::SlotTick>(vornic::kSlotTickChannelCapacity);

  const std::string genesis_hash = co_await genesis_hash_for_consensus(*chain_state);

  auto identity = std::make_shared<const crypto::KeyPair>(load_identity_keypair());
  const std::string identity_text = util::base58_encode(identity->public_key);
  log_identity_check(identity_text, get_node_id(), vornic::is_genesis_validator(identity_text));

  auto manager = consensus::consensus_registry().register_global_consensus_manager(database != nullptr, tasks);
  auto engine = std::make_shared<runtime::RwLock<vornic::VornicBft>>(identity, database, engine_channel.sender);
  engine_channel.sender.reset();
  {
    // Nobody else holds the engine yet.
    auto guard = co_await engine->write();
    guard->validator_set = validator_set;
    guard->tasks = &tasks;
    const std::string tower_path = validator_data_dir();
    co_await restore_tower_state(*guard, tower_path);
  }

  auto genesis_validators = co_await consensus_genesis_validator_list(*validator_set);
  {
    auto cm = co_await manager->write();
    cm->replace_placeholder_genesis(genesis_hash);
    cm->init_consensus_stake(genesis_validators);
    VLOG_INFO(kLogTarget, "✅ Initialized consensus manager with {} genesis validators", cm->validator_stakes.size());
    auto chain = co_await chain_state->write();
    replay_chain_into_fork_choice(*cm, *chain);
  }

  if (!vornic::GLOBAL_BFT_ENGINE.is_set()) vornic::GLOBAL_BFT_ENGINE.set(engine);
  if (!tasks.try_spawn(vornic::rehydrate_bft_state(engine))) {
    VLOG_ERROR(kLogTarget, "BFT rehydration task could not be started");
  }
  VLOG_INFO(kLogTarget, "🚧 [FINALIZATION FORWARDER] About to spawn forwarder task...");
  if (!tasks.try_spawn(finalization_forwarder(engine_channel.receiver, main_channel.sender))) {
    VLOG_ERROR(kLogTarget, "Finalization forwarder task could not be started");
  }
  engine_channel.receiver.reset();
  if (!tasks.try_spawn(proposed_blocks_cleanup(storage::PROPOSED_BLOCKS()))) {
    VLOG_ERROR(kLogTarget, "PROPOSED_BLOCKS cleanup task could not be started");
  }

  const ChainHeadSummary head = co_await consensus_read_chain_head(*chain_state);
  if (!blockchain::chain_head_snapshot().read()) {
    blockchain::chain_head_snapshot().publish(
        blockchain::ChainHeadSlots{head.tip_slot, head.finalized_slot, head.finalized_slot});
  }

  auto state = std::make_shared<NodeState>();
  state->chain_state = std::move(chain_state);
  state->database = std::move(database);
  state->peer_manager = std::move(peer_manager);
  state->write_queue = std::move(writer);
  state->engine = engine;
  state->consensus_store = std::move(consensus_store);
  state->contract_storage = std::move(contract_storage);
  state->chain_head = head;
  state->shred_adapter = std::move(shred_adapter);
  // The main channel's sending end held here goes now: the channel closes when the forwarder ends.
  main_channel.sender.reset();
  co_return ConsensusState{std::move(state), std::move(main_channel.receiver), std::move(tick_channel.sender),
                           std::move(tick_channel.receiver), std::move(engine)};
}

}  // namespace velta::node
