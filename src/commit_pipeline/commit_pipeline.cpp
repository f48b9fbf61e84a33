#include "commit_pipeline/commit_pipeline.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "blockchain/execution/block_execution.hpp"
#include "blockchain/execution/node_execution_services.hpp"
#include "blockchain/state/chain_helpers.hpp"
#include "consensus/manager.hpp"
#include "consensus/vote_actor.hpp"
#include "metrics/metrics.hpp"
#include "network/singletons.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/task_group.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timer.hpp"
#include "security/recovery_mode.hpp"
#include "storage/darid_arozer.hpp"
#include "storage/db_writer.hpp"
#include "sync/quic_sync.hpp"
#include "sync/sync_peers.hpp"
#include "commit_pipeline/pipeline_steps.hpp"
#include "tx_fabric/fabric.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "vornic/engine/bft_engine.hpp"

namespace velta::commit_pipeline {

using namespace std::chrono_literals;
using pipeline_detail::add_slots;

namespace pipeline_detail {

bool count_burn_once(const std::string& block_hash) {
  if (!blockchain::BURN_COUNTED_BLOCKS().try_insert(block_hash, true)) return false;
  static std::mutex mutex;
  static std::deque<std::string> counted;
  std::lock_guard lock(mutex);
  counted.push_back(block_hash);
  while (counted.size() > kBurnCountedWindow) {
    blockchain::BURN_COUNTED_BLOCKS().erase(counted.front());
    counted.pop_front();
  }
  return true;
}

}  // namespace pipeline_detail

namespace {

// Raises committed_slot, the finalized slot and the finalized_slot gauge to `slot` (never
// lowering them) and sets the lag behind the latest slot. The caller holds the chain's write lock.
void raise_commit_progress(blockchain::Blockchain& state, std::uint64_t slot) {
  state.committed_slot = std::max(state.committed_slot, slot);
  state.finalized_slot = std::max(state.finalized_slot, slot);
  auto& cells = metrics::metric_cells();
  cells.finalized_slot.store_max(slot);
  cells.finalization_lag_slots.store(state.current_slot > slot ? state.current_slot - slot : 0);
}

}  // namespace

bool post_snapshot_quarantine_disabled() { return util::env_flag_enabled("VELTA_FORCE_DISABLE_POST_SNAPSHOT_QUARANTINE"); }

void report_commit_failure(std::uint64_t) {}

void report_missing_finalized_block(std::uint64_t, std::string_view) {}

// The node's sync peers (the registered peer manager's list; none before it exists) and the
// HTTP-then-QUIC block fetch.
class NodePeerBlockSource final : public PeerBlockSource {
 public:
  std::vector<std::string> sync_peer_list() override {
    auto manager = network::try_get_peer_manager();
    if (!manager) return {};
    std::vector<std::string> peers;
    for (auto& candidate : sync::sync_peer_list(*manager)) peers.push_back(std::move(candidate.http_addr));
    return peers;
  }
  runtime::Task<Result<std::vector<blockchain::Block>>> fetch_blocks_with_fallback(std::string peer, std::uint64_t from,
                                                                                  std::uint64_t to) override {
    auto fetching = sync::fetch_blocks_with_fallback(std::move(peer), from, to);
    co_return co_await std::move(fetching);
  }
};

CommitPipelineServices node_commit_pipeline_services(const NodeHandle& node) {
  CommitPipelineServices services;
  services.chain = node.chain;
  services.db = node.db;
  services.consensus_manager = [] { return consensus::get_global_consensus_manager(); };
  services.proposed = &storage::PROPOSED_BLOCKS();
  services.bft_engine = [] { return vornic::global_bft_engine(); };
  services.peers = std::make_shared<NodePeerBlockSource>();
  auto execution = std::make_shared<blockchain::BlockExecutionServices>(
      blockchain::node_block_execution_services(node.db, node.chain));
  // Execution runs on the blocking pool, on a context of its own, so a long block never holds
  // a coroutine worker.
  services.apply_block = [execution](const blockchain::Block& block, const blockchain::Block* parent)
      -> runtime::Task<Result<blockchain::BlockApplyResult, blockchain::BlockchainError>> {
    std::optional<blockchain::Block> parent_copy;
    if (parent != nullptr) parent_copy = *parent;
    auto job = [execution, block, parent_copy = std::move(parent_copy)] {
      blockchain::BlockExecutionOptions options;
      options.parent = parent_copy ? &*parent_copy : nullptr;
      options.check_db_replay = true;
      boost::asio::io_context context(1);
      std::optional<Result<blockchain::BlockApplyResult, blockchain::BlockchainError>> out;
      runtime::detail::drive_context(
          context, runtime::detail::store_result(blockchain::apply_block(block, options, *execution), out), {});
      return std::move(*out);
    };
    co_return co_await runtime::run_blocking(std::move(job));
  };
  services.load_account = [db = node.db](std::string address) {
    return blockchain::load_account_for_execution(std::move(address), db);
  };
  services.recovery_gate = [](std::string_view action, std::string_view detail) {
    return security::recovery_gate(action, detail);
  };
  services.report_commit_failure = [](std::uint64_t slot) { report_commit_failure(slot); };
  services.report_missing_finalized_block = [](std::uint64_t slot, std::string_view hash) {
    report_missing_finalized_block(slot, hash);
  };
  services.ledger = [] { return blockchain::ultra_ledger_handle(); };
  services.db_writer = [] { return storage::DB_WRITER.get(); };
  services.fabric = [] { return tx_fabric::global_tx_fabric(); };
  return services;
}

CommitPipeline::CommitPipeline(CommitPipelineServices services) : services_(std::move(services)) {}

CommitPipeline::~CommitPipeline() = default;

runtime::Task<void> CommitPipeline::run() {
  VLOG_INFO(kCommitPipelineLogTarget, "🧵 Commit pipeline started (finalized-only gating, FIX-4 empty-slot-skip)");
  auto executor = co_await boost::asio::this_coro::executor;
  runtime::Interval ticks(executor, services_.period, runtime::MissedTicks::burst);
  for (;;) {
    co_await ticks.tick();
    auto ticking = tick();
    co_await std::move(ticking);
  }
}

runtime::Task<void> CommitPipeline::tick() {
  ConsensusHandle manager = services_.consensus_manager ? services_.consensus_manager() : nullptr;
  if (!manager) co_return;
  TickState tick;
  {
    auto cm = co_await manager->read();
    tick.target = cm->finalized_slot;
  }
  metrics::metric_cells().finalized_slot.store_max(tick.target);
  if (tick.target == 0) co_return;

  std::uint64_t materialized_tip = 0;
  std::uint64_t height = 0;
  {
    auto chain = co_await services_.chain->read();
    tick.cursor = chain->committed_slot;
    height = std::max(chain->highest_index, chain->largest_indexed());
    for (const auto& block : chain->chain) height = std::max(height, block.index);
    if (!chain->chain.empty()) materialized_tip = chain->chain.back().slot;
  }
  auto forwarding = fast_forward(tick, materialized_tip, height);
  co_await std::move(forwarding);
  if (tick.target > add_slots(tick.cursor, kFarBehindGap)) {
    VLOG_INFO(kCommitPipelineLogTarget,
              "⚡ [COMMIT PIPELINE] Far behind: committed_slot={} finalized={} (gap={}). Processing sequentially (no "
              "jump).",
              tick.cursor, tick.target, tick.target - tick.cursor);
  }

  while (tick.cursor < tick.target && tick.advanced < kMaxSlotsPerTick) {
    const std::uint64_t slot = tick.cursor + 1;
    std::optional<std::string> expected_hash;
    {
      auto cm = co_await manager->read();
      if (auto it = cm->finalized_hashes.find(slot); it != cm->finalized_hashes.end()) expected_hash = it->second;
    }
    if (!expected_hash) {
      bool has_proposals = false;
      std::vector<blockchain::Block> passed_over;
      if (services_.proposed != nullptr) {
        auto proposed = co_await services_.proposed->try_read_for(100ms);
        if (proposed) {
          auto it = (*proposed)->find(slot);
          has_proposals = it != (*proposed)->end() && !it->second.empty();
          if (has_proposals && slot < tick.target) passed_over = it->second;
        }
      }
      if (has_proposals && slot == tick.target) {
        VLOG_DEBUG(kCommitPipelineLogTarget, "⏳ Slot {} has proposals but no finalized hash yet - waiting for consensus",
                   slot);
        break;
      }
      // Finality went past these blocks: nothing commits them, so their transactions go back.
      return_abandoned(slot, passed_over, {});
      tick.cursor = slot;
      ++skipped_run_;
      if (skipped_run_ == 1 || skipped_run_ % kSkipLogEvery == 0) {
        if (has_proposals) {
          VLOG_INFO(kCommitPipelineLogTarget,
                    "⏭️ [COMMIT PIPELINE] Gap-skip slot {} (has proposals, no finalized hash, finalized_slot={}) [{} "
                    "skipped]",
                    slot, tick.target, skipped_run_);
        } else {
          VLOG_DEBUG(kCommitPipelineLogTarget,
                     "⏭️ [COMMIT PIPELINE] Skipping empty slot {} (no hash, no proposals) [{} skipped]", slot,
                     skipped_run_);
        }
      }
      ++tick.advanced;
      continue;
    }
    if (skipped_run_ > 0) {
      VLOG_INFO(kCommitPipelineLogTarget, "⏭️ [COMMIT PIPELINE] Skipped {} consecutive empty slots before slot {}",
                skipped_run_, slot);
      skipped_run_ = 0;
    }
    auto committing = commit_finalized_slot(tick, slot, std::move(*expected_hash));
    const SlotEnd end = co_await std::move(committing);
    if (end == SlotEnd::end_tick) break;
  }

  auto publishing = publish_progress(tick);
  co_await std::move(publishing);
}

runtime::Task<void> CommitPipeline::fast_forward(TickState& tick, std::uint64_t materialized_tip, std::uint64_t height) {
  const bool near_tip = materialized_tip != 0 && add_slots(materialized_tip, kFastForwardTipSlack) >= tick.target;
  if (!near_tip || tick.target <= add_slots(tick.cursor, kFastForwardGap)) co_return;
  const std::uint64_t next = std::min(materialized_tip, tick.target);
  VLOG_WARN(kCommitPipelineLogTarget,
            "⚡ [COMMIT PIPELINE] Fast-forwarding stale commit cursor {} -> {} after materialized restore "
            "(finalized={}, materialized_tip={}, height={})",
            tick.cursor, next, tick.target, materialized_tip, height);
  auto chain = co_await services_.chain->try_write_for(2s);
  if (!chain) {
    VLOG_WARN(kCommitPipelineLogTarget,
              "⏰ [COMMIT PIPELINE] Write lock timeout while fast-forwarding stale commit cursor");
    co_return;
  }
  raise_commit_progress(**chain, next);
  tick.cursor = next;
  skipped_run_ = 0;
}

runtime::Task<void> CommitPipeline::publish_progress(TickState& tick) {
  if (tick.advanced == 0) co_return;
  auto chain = co_await services_.chain->try_write_for(2s);
  if (!chain) {
    VLOG_WARN(kCommitPipelineLogTarget,
              "⏰ [COMMIT PIPELINE] Write lock timeout on batch committed_slot update — will catch up next tick");
    co_return;
  }
  // A tick that advanced has a cursor of at least 1.
  raise_commit_progress(**chain, tick.cursor);
}

runtime::Task<void> commit_pipeline_task(CommitPipelineServices services) {
  CommitPipeline pipeline(std::move(services));
  auto running = pipeline.run();
  co_await std::move(running);
}

void spawn_commit_pipeline(NodeHandle node, runtime::TaskGroup& tasks) {
  if (!tasks.try_spawn(commit_pipeline_task(node_commit_pipeline_services(node)))) {
    VLOG_ERROR(kCommitPipelineLogTarget, "[COMMIT PIPELINE] Could not start the commit pipeline task");
  }
}

}  // namespace velta::commit_pipeline
