#include "blockchain/store/orphan_collector.hpp"

#include <chrono>
#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "blockchain/block_predicates.hpp"
#include "blockchain/log_target.hpp"
#include "blockchain/store/block_requests.hpp"
#include "metrics/metrics.hpp"
#include "runtime/timer.hpp"
#include "util/env.hpp"
#include "util/log.hpp"

namespace velta::blockchain {
namespace {

constexpr auto kOrphanCollectorPeriod = std::chrono::seconds(3);

std::string_view orphan_prefix12(std::string_view hash) { return hash.substr(0, 12); }

struct OrphanNotifierCell {
  std::mutex mutex;
  std::shared_ptr<StoredBlockChannel> channel;
  BlockRequestSender sender;
};

OrphanNotifierCell& orphan_notifier_cell() {
  static OrphanNotifierCell cell;
  return cell;
}

}  // namespace

std::shared_ptr<StoredBlockChannel> install_stored_block_notifier() {
  auto channel = std::make_shared<StoredBlockChannel>();
  OrphanNotifierCell& cell = orphan_notifier_cell();
  std::lock_guard lock(cell.mutex);
  cell.channel = channel;
  return channel;
}

void notify_block_stored(std::string hash) {
  std::shared_ptr<StoredBlockChannel> channel;
  {
    OrphanNotifierCell& cell = orphan_notifier_cell();
    std::lock_guard lock(cell.mutex);
    channel = cell.channel;
  }
  if (channel) (void)channel->try_send(std::move(hash));
}

void clear_stored_block_notifier_for_testing() {
  OrphanNotifierCell& cell = orphan_notifier_cell();
  std::lock_guard lock(cell.mutex);
  cell.channel.reset();
}

std::uint64_t ancient_margin_slots() {
  static const std::uint64_t margin = util::env_unsigned<std::uint64_t>(
      "VELTA_ANCIENT_INGEST_GATE_MARGIN_SLOTS", kDefaultAncientMarginSlots, util::Trim::yes);
  return margin;
}

std::optional<std::uint64_t> ancient_cutoff_for(std::uint64_t slot, std::uint64_t highest_finalized_slot,
                                                std::uint64_t margin) {
  if (margin == 0 || highest_finalized_slot == 0) return std::nullopt;
  const std::uint64_t base = std::min(slot, highest_finalized_slot);
  return base > margin ? base - margin : 0;
}

void set_block_request_sender(BlockRequestSender sender) {
  OrphanNotifierCell& cell = orphan_notifier_cell();
  std::lock_guard lock(cell.mutex);
  cell.sender = std::move(sender);
}

BlockRequestSender block_request_sender() {
  OrphanNotifierCell& cell = orphan_notifier_cell();
  std::lock_guard lock(cell.mutex);
  return cell.sender;
}

runtime::Task<bool> request_missing_parent(OrphanPool& pool, std::string parent_hash) {
  if (!should_request_block(parent_hash)) {
    VLOG_DEBUG(kChainLogTarget, "[ORPHAN] Skipping parent request for {} (deduped/in-flight)",
               orphan_prefix12(parent_hash));
    co_return false;
  }
  BlockRequestSender sender;
  {
    OrphanNotifierCell& cell = orphan_notifier_cell();
    std::lock_guard lock(cell.mutex);
    sender = cell.sender;
  }
  if (!sender) {
    VLOG_DEBUG(kChainLogTarget, "[ORPHAN] Gossip network not ready, can't request parent");
    co_return false;
  }
  runtime::Task<Status> sending = sender(parent_hash);
  Status sent = co_await std::move(sending);
  if (!sent) {
    VLOG_WARN(kChainLogTarget, "[ORPHAN] Failed to send BlockRequest for parent {}: {}", orphan_prefix12(parent_hash),
              sent.error());
    co_return false;
  }
  mark_block_requested(parent_hash);
  (void)pool.mark_parent_requested(parent_hash);
  metrics::metric_cells().orphan_parents_requested_total.add();
  VLOG_INFO(kChainLogTarget, "[ORPHAN] Sent BlockRequest for missing parent {}", orphan_prefix12(parent_hash));
  co_return true;
}

runtime::Task<void> orphan_gc_tick(OrphanPool& pool, const OrphanCollectorHooks& hooks) {
  if (const std::size_t n = pool.evict_expired(); n > 0) {
    VLOG_INFO(kChainLogTarget, "[ORPHAN] Evicted {} expired orphans", n);
  }
  if (const auto cutoff = hooks.ancient_cutoff ? hooks.ancient_cutoff() : std::nullopt) {
    if (const std::size_t n = pool.evict_below_slot(*cutoff); n > 0) {
      VLOG_INFO(kChainLogTarget, "[ORPHAN] Evicted {} ancient orphans below finality cutoff {}", n, *cutoff);
    }
  }
  for (const std::string& parent : pool.parents_for_retry(kOrphanParentsPerTick)) {
    if (pool.parent_request_due(parent) && hooks.request_parent) {
      runtime::Task<bool> requesting = hooks.request_parent(parent);
      (void)co_await std::move(requesting);
    }
  }
  const OrphanPoolStats s = pool.stats();
  if (s.count != 0) {
    VLOG_INFO(kChainLogTarget, "[ORPHAN POOL] count={}, pending_parents={}, inserted={}, drained={}, evicted={}",
              s.count, s.pending_parents, s.inserted, s.drained, s.evicted);
  }
}

runtime::Task<void> orphan_gc_on_stored(OrphanPool& pool, const std::string& hash, const OrphanCollectorHooks& hooks) {
  std::vector<Block> children = pool.drain_children(hash);
  if (children.empty()) co_return;
  VLOG_INFO(kChainLogTarget, "[ORPHAN] Draining {} orphan children of parent {}", children.size(),
            orphan_prefix12(hash));
  if (!hooks.node_state_ready || !hooks.node_state_ready() || !hooks.replay) {
    VLOG_WARN(kChainLogTarget, "[ORPHAN] NodeState not initialized — re-inserting {} orphans", children.size());
    for (Block& child : children) (void)pool.insert_orphan(std::move(child), std::string(kOrphanRetrySource));
    co_return;
  }
  for (Block& child : children) {
    // Arguments are bound outside the await (GCC 12 mishandles temporaries inside a co_await).
    runtime::Task<Status> replaying = hooks.replay(child, std::string(kOrphanReplaySource));
    Status replayed = co_await std::move(replaying);
    if (replayed) {
      VLOG_INFO(kChainLogTarget, "[ORPHAN] Replayed orphan child #{} ({})", child.index, orphan_prefix12(child.hash));
    } else {
      VLOG_WARN(kChainLogTarget, "[ORPHAN] Failed to replay orphan child #{} ({}): {}", child.index,
                orphan_prefix12(child.hash), replayed.error());
      (void)pool.insert_orphan(std::move(child), std::string(kOrphanRetrySource));
    }
  }
}

runtime::Task<void> orphan_pool_gc(OrphanPool& pool, std::shared_ptr<StoredBlockChannel> stored,
                                   OrphanCollectorHooks hooks) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto next_tick = runtime::now(executor);
  for (;;) {
    const auto now = runtime::now(executor);
    if (now >= next_tick) {
      co_await orphan_gc_tick(pool, hooks);
      next_tick += kOrphanCollectorPeriod;
      if (next_tick <= now) next_tick = now + kOrphanCollectorPeriod;
      continue;
    }
    runtime::Task<std::optional<std::string>> receiving = stored->recv();
    auto received = co_await runtime::with_timeout(std::move(receiving), next_tick - now);
    if (!received) continue;
    if (!*received) co_return;
    co_await orphan_gc_on_stored(pool, **received, hooks);
  }
}

}  // namespace velta::blockchain
