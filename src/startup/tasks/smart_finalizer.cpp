#include "startup/tasks/smart_finalizer.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include <boost/asio/this_coro.hpp>

#include "blockchain/block_hash.hpp"
#include "blockchain/state/canonical_walk.hpp"
#include "blockchain/state/chain_helpers.hpp"
#include "blockchain/state/chain_state.hpp"
#include "blockchain/state/chain_summary.hpp"
#include "blockchain/state/finalized_hashes.hpp"
#include "metrics/metrics.hpp"
#include "runtime/task_group.hpp"
#include "runtime/timer.hpp"
#include "startup/tasks/background_tasks.hpp"
#include "startup/tasks/finalization_receiver.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "vornic/engine/bft_status.hpp"

namespace velta::startup {
namespace {

using vornic::hash_prefix;

enum class FinalizerRepairKind { Marker, GapSkip };

struct FinalizerBatchCounts {
  std::uint32_t committed = 0;
  std::uint32_t skipped = 0;
  std::uint32_t no_hash = 0;
  std::uint32_t invalid_hash = 0;
  std::uint32_t shreds_timeout = 0;
  std::uint32_t slot_mismatch = 0;
  std::uint32_t commit_err = 0;
};

class SmartFinalizer {
 public:
  explicit SmartFinalizer(SmartFinalizerDeps deps) : deps_(std::move(deps)) {
    if (deps_.proposed == nullptr) deps_.proposed = &storage::PROPOSED_BLOCKS();
  }

  runtime::Task<void> run() {
    executor_ = co_await boost::asio::this_coro::executor;
    last_ = co_await finalized_slot();
    status_timer_ = marker_timer_ = now();
    VLOG_INFO(kTasksLogTarget, "🎯 SMART FINALIZER: Starting at slot {} (no spam mode)", last_);
    for (;;) {
      co_await runtime::sleep(kFinalizerPassSleep);
      const std::uint64_t bft_finalized = co_await finalized_slot();
      if (now() - marker_timer_ >= kFinalizerMarkerCheckEvery) {
        marker_timer_ = now();
        const std::uint64_t marker = co_await chain_marker();
        if (bft_finalized > marker) co_await repair_marker(bft_finalized, FinalizerRepairKind::Marker);
      }
      if (last_ < bft_finalized) {
        co_await batch();
      } else if (now() - status_timer_ >= kFinalizerStatusEvery) {
        VLOG_INFO(kTasksLogTarget, "📊 FINALIZER STATUS: Committed: {}, Last: {}, BFT Finalized: {}, Skips: {}",
                  total_committed_, last_, bft_finalized, consecutive_skips_);
        status_timer_ = now();
        consecutive_skips_ = 0;
      }
    }
  }

 private:
  runtime::Clock::time_point now() const { return runtime::now(executor_); }

  runtime::Task<std::uint64_t> finalized_slot() {
    auto engine = co_await deps_.engine->read();
    const std::uint64_t slot = co_await vornic::bft_finalized_slot(const_cast<vornic::VornicBft&>(*engine));
    co_return slot;
  }

  runtime::Task<std::optional<std::string>> finalized_hash(std::uint64_t slot) {
    auto engine = co_await deps_.engine->read();
    auto hash = co_await vornic::bft_finalized_hash(const_cast<vornic::VornicBft&>(*engine), slot);
    co_return hash;
  }

  // The first slot in (slot, up_to] with a non-empty finalized hash, under one engine read.
  runtime::Task<std::optional<std::uint64_t>> next_hashed_slot(std::uint64_t slot, std::uint64_t up_to) {
    auto engine = co_await deps_.engine->read();
    auto hashes = co_await const_cast<vornic::VornicBft&>(*engine).finalized_hash_by_slot.read();
    for (auto it = hashes->upper_bound(slot); it != hashes->end() && it->first <= up_to; ++it) {
      if (!it->second.empty()) co_return it->first;
    }
    co_return std::nullopt;
  }

  runtime::Task<std::uint64_t> chain_marker() {
    auto chain = co_await deps_.chain->read();
    co_return chain->finalized_slot;
  }

  runtime::Task<void> repair_marker(std::uint64_t target, FinalizerRepairKind kind) {
    const bool gap = kind == FinalizerRepairKind::GapSkip;
    auto hash = co_await finalized_hash(target);
    if (!hash || hash->empty()) co_return;
    std::vector<blockchain::Block> blocks;
    {
      auto chain = co_await deps_.chain->read();
      blocks = blockchain::chain_lineage_copy(*chain);
    }
    const std::optional<std::uint64_t> bound = target;
    const std::span<const blockchain::Block> window(blocks);
    auto walk = co_await blockchain::serve_blocks_canonical_walk(bound, window, deps_.database, 0);
    auto at_target = std::find_if(walk.begin(), walk.end(), [&](const blockchain::Block& b) {
      return b.slot == target && !b.is_snapshot_stub;
    });
    if (at_target == walk.end() || at_target->hash != *hash) {
      if (gap) {
        VLOG_WARN(kTasksLogTarget,
                  "FINALIZER GAP-SKIP: Not repairing local finalized marker to slot {} because BFT hash {} is not on "
                  "the local canonical path",
                  target, hash_prefix(*hash, 8));
      } else {
        VLOG_WARN(kTasksLogTarget,
                  "FINALIZER MARKER-REPAIR: Not repairing marker to slot {} because BFT hash {} is not on the local "
                  "canonical path",
                  target, hash_prefix(*hash, 8));
      }
      co_return;
    }
    auto guard = co_await deps_.chain->try_write_for(kFinalizerChainWriteTimeout);
    if (!guard) {
      if (gap) {
        VLOG_WARN(kTasksLogTarget,
                  "⏰ FINALIZER GAP-SKIP: Could not repair finalized marker due to blockchain write lock timeout");
      } else {
        VLOG_WARN(kTasksLogTarget,
                  "⏰ FINALIZER MARKER-REPAIR: Could not repair finalized marker to slot {} due to blockchain write "
                  "lock timeout",
                  target);
      }
      co_return;
    }
    auto& chain = *guard;
    if (chain->finalized_slot >= target) co_return;
    const std::uint64_t old_marker = chain->finalized_slot;
    chain->finalized_slot = target;
    blockchain::prune_finalized_hashes(chain, target, *hash);
    vornic::raise_global_finalized_slot(target);
    const std::uint64_t height = blockchain::latest_block_index(chain);
    metrics::metric_cells().finalization_lag_slots.store(height > target ? height - target : 0);
    blockchain::publish_chain_summary(chain);
    if (gap) {
      VLOG_INFO(kTasksLogTarget, "✅ FINALIZER GAP-SKIP: Repaired local finalized marker to slot {} hash {}", target,
                hash_prefix(*hash, 8));
    } else {
      VLOG_INFO(kTasksLogTarget, "✅ FINALIZER MARKER-REPAIR: Repaired local finalized marker {} -> {} hash {}",
                old_marker, target, hash_prefix(*hash, 8));
    }
  }

  runtime::Task<std::optional<blockchain::Block>> proposed_block(std::uint64_t slot, const std::string& hash) {
    auto proposed = co_await deps_.proposed->write();
    auto it = proposed->find(slot);
    if (it == proposed->end()) co_return std::nullopt;
    for (const auto& block : it->second) {
      if (block.hash == hash) co_return block;
    }
    co_return std::nullopt;
  }

  // A block rebuilt from at least 64 shreds of the hash; only a rebuild whose own hash is the
  // BFT hash is taken (a body is otherwise matched by its slot alone).
  struct Rebuild {
    std::optional<blockchain::Block> block;
    bool wrong_hash = false;
  };
  runtime::Task<Rebuild> rebuild_from_shreds(const Hash32& key, const std::string& hash) {
    Rebuild out;
    if (!deps_.shred_sets || !deps_.decode_block_from_shreds) co_return out;
    auto sets = co_await deps_.shred_sets->write();
    auto it = sets->find(key);
    if (it == sets->end() || it->second.size() < kFinalizerMinShreds) co_return out;
    auto decoded = deps_.decode_block_from_shreds(it->second);
    if (!decoded) co_return out;
    if (blockchain::compute_block_hash(*decoded) != hash) {
      out.wrong_hash = true;
      co_return out;
    }
    out.block = std::move(*decoded);
    co_return out;
  }

  runtime::Task<std::optional<blockchain::Block>> find_block(std::uint64_t slot, const std::string& hash,
                                                             const Hash32& key) {
    auto found = co_await proposed_block(slot, hash);
    if (found) co_return found;
    const auto deadline = now() + kFinalizerShredWait;
    for (;;) {
      Rebuild rebuilt = co_await rebuild_from_shreds(key, hash);
      if (rebuilt.block) co_return rebuilt.block;
      if (rebuilt.wrong_hash) co_return std::nullopt;
      if (now() + kFinalizerShredRetry > deadline) {
        co_await runtime::sleep_until(deadline);
        co_return std::nullopt;
      }
      co_await runtime::sleep(kFinalizerShredRetry);
    }
  }

  // (votes collected for the slot, threshold): log figures only; 0 and 0 when the engine is busy.
  std::pair<std::uint64_t, std::uint64_t> voting_figures(std::uint64_t slot) {
    auto engine = deps_.engine->try_read();
    if (!engine) return {0, 0};
    auto& bft = const_cast<vornic::VornicBft&>(**engine);
    std::uint64_t total = 0;
    if (bft.validator_set) {
      if (auto set = bft.validator_set->try_read()) {
        for (const auto& v : (*set)->validators) total += v.stake;
      }
    }
    const std::uint64_t threshold =
        total == 0 ? 0 : static_cast<std::uint64_t>(2 * static_cast<unsigned __int128>(total) / 3) + 1;
    std::uint64_t votes = 0;
    if (auto pool = bft.vote_pool.try_read()) {
      auto it = (*pool)->find(slot);
      if (it != (*pool)->end()) votes = it->second.size();
    }
    return {votes, threshold};
  }

  runtime::Task<void> commit(std::uint64_t slot, const blockchain::Block& block) {
    const auto [votes, threshold] = voting_figures(slot);
    {
      auto proposed = co_await deps_.proposed->write();
      append_proposed_block(*proposed, slot, block);
    }
    VLOG_INFO(kTasksLogTarget,
              "🎯 finalizer: slot={} have_block_hash={} votes_collected={} threshold={} action=commit index={} hash={}",
              slot, true, votes, threshold, block.index, hash_prefix(block.hash, 8));
  }

  // One batch of at most ten slots; ends at the first skip.
  runtime::Task<void> batch() {
    FinalizerBatchCounts c;
    const std::uint64_t batch_first = last_ + 1;
    std::uint64_t batch_last = last_;
    for (std::uint32_t i = 0; i < kFinalizerBatchSlots; ++i) {
      const std::uint64_t finalized = co_await finalized_slot();
      if (last_ >= finalized) break;
      const std::uint64_t slot = last_ + 1;
      auto hash = co_await finalized_hash(slot);
      if (!hash || hash->empty()) {
        auto next = co_await next_hashed_slot(slot, finalized);
        if (!next) {
          ++c.skipped;
          ++c.no_hash;
          break;
        }
        VLOG_DEBUG(kTasksLogTarget,
                   "[FINALIZER] Skipping {} legitimate empty finalized slot(s) {}..{}; next finalized block is slot {}",
                   *next - slot, slot, *next - 1, *next);
        last_ = batch_last = *next - 1;
        continue;
      }
      Hash32 key{};
      if (hash->size() != 64 || !util::hex_decode_into(*hash, key)) {
        ++c.skipped;
        ++c.invalid_hash;
        break;
      }
      auto block = co_await find_block(slot, *hash, key);
      if (!block) {
        ++c.skipped;
        ++c.shreds_timeout;
        break;
      }
      if (block->slot != slot) {
        ++c.skipped;
        ++c.slot_mismatch;
        break;
      }
      co_await commit(slot, *block);
      ++c.committed;
      ++total_committed_;
      last_ = batch_last = slot;
    }
    co_await end_batch(c, batch_first, batch_last);
  }

  runtime::Task<void> end_batch(const FinalizerBatchCounts& c, std::uint64_t batch_first, std::uint64_t batch_last) {
    consecutive_skips_ += c.skipped;
    if (c.committed > 0) {
      VLOG_INFO(kTasksLogTarget,
                "✅ FINALIZER: Committed {} blocks (slots {}-{}), skipped={} (no_hash:{} invalid_hash:{} "
                "shreds_timeout:{} slot_mismatch:{} commit_err:{})",
                c.committed, batch_first, batch_last, c.skipped, c.no_hash, c.invalid_hash, c.shreds_timeout,
                c.slot_mismatch, c.commit_err);
      consecutive_skips_ = 0;
    } else if (consecutive_skips_ >= kFinalizerSkipWarnAt && now() - status_timer_ >= kFinalizerSkipWarnEvery) {
      VLOG_WARN(kTasksLogTarget,
                "⚠️ FINALIZER: {} consecutive skips (no_hash:{} invalid_hash:{} shreds_timeout:{} slot_mismatch:{} "
                "commit_err:{}), waiting for block production...",
                consecutive_skips_, c.no_hash, c.invalid_hash, c.shreds_timeout, c.slot_mismatch, c.commit_err);
      status_timer_ = now();
    }
    if (c.skipped == 0 || c.committed > 0) co_return;
    if (consecutive_skips_ < kFinalizerGapSkipAfter) {
      co_await runtime::sleep(kFinalizerBackoff);
      co_return;
    }
    const std::uint64_t finalized = co_await finalized_slot();
    const std::uint64_t gap = finalized > last_ ? finalized - last_ : 0;
    if (gap < kFinalizerGapSkipMinGap) {
      co_await runtime::sleep(kFinalizerBackoff);
      co_return;
    }
    VLOG_WARN(kTasksLogTarget,
              "🔧 FINALIZER GAP-SKIP: {} consecutive skips, BFT at slot {} but stuck at {}. Fast-forwarding by {} "
              "slots to catch up.",
              consecutive_skips_, finalized, last_, gap);
    last_ = finalized == 0 ? 0 : finalized - 1;
    consecutive_skips_ = 0;
    co_await repair_marker(finalized, FinalizerRepairKind::GapSkip);
    co_await runtime::sleep(kFinalizerBackoff);
  }

  SmartFinalizerDeps deps_;
  boost::asio::any_io_executor executor_;
  std::uint64_t last_ = 0;
  std::uint64_t total_committed_ = 0;
  std::uint32_t consecutive_skips_ = 0;
  runtime::Clock::time_point status_timer_{};
  runtime::Clock::time_point marker_timer_{};
};

}  // namespace

runtime::Task<void> smart_finalizer(SmartFinalizerDeps deps) {
  auto finalizer = std::make_shared<SmartFinalizer>(std::move(deps));
  co_await finalizer->run();
}

void spawn_smart_finalizer(runtime::TaskGroup& tasks, SmartFinalizerDeps deps) {
  if (!tasks.try_spawn(smart_finalizer(std::move(deps)))) {
    VLOG_ERROR(kTasksLogTarget, "Smart finalizer task could not be started");
  }
}

}  // namespace velta::startup
