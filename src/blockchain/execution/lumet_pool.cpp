#include "blockchain/execution/lumet_pool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <latch>

#include "blockchain/log_target.hpp"
#include "util/log.hpp"
#include "util/set_once.hpp"

namespace velta::blockchain {
namespace {

util::SetOnce<std::shared_ptr<LumetPipeline>>& lumet_registered_cell() {
  static util::SetOnce<std::shared_ptr<LumetPipeline>> cell{"LUMET_PIPELINE"};
  return cell;
}

std::mutex g_lumet_register_mutex;

std::ptrdiff_t lumet_permit_count(std::uint64_t threads) {
  return static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(threads, 1), 1u << 20));
}

}  // namespace

Result<std::unique_ptr<LumetWorkerPool>> LumetWorkerPool::start(std::size_t threads) {
  std::unique_ptr<LumetWorkerPool> pool(new LumetWorkerPool());
  for (std::size_t i = 0; i < threads; ++i) {
    auto thread = runtime::spawn_thread(runtime::ThreadOptions{fmt::format("velta-lumet-{}", i), 0},
                                        [raw = pool.get()] { raw->work(); });
    if (!thread) return Err(std::string("failed to create Lumet execution thread pool"));
    pool->threads_.push_back(std::move(*thread));
  }
  return pool;
}

LumetWorkerPool::~LumetWorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void LumetWorkerPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

void LumetWorkerPool::run_indexed(std::size_t count, const std::function<void(std::size_t)>& body) {
  if (count == 0) return;
  // One job per worker, each taking the next index until none is left.
  const std::size_t jobs = std::min(count, std::max<std::size_t>(threads_.size(), 1));
  std::atomic<std::size_t> next{0};
  std::latch done(static_cast<std::ptrdiff_t>(jobs));
  auto job = [&] {
    for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) body(i);
    done.count_down();
  };
  if (threads_.empty()) {
    job();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    for (std::size_t j = 0; j < jobs; ++j) jobs_.emplace_back(job);
  }
  wake_.notify_all();
  done.wait();
}

LumetPipeline::LumetPipeline(LumetConfig c, std::unique_ptr<LumetWorkerPool> pool)
    : config(c),
      permits(lumet_permit_count(c.threads)),
      current_wavefront_size(c.wavefront_size),
      pool_(std::move(pool)) {
  const std::uint64_t shards = std::max<std::uint64_t>(config.lock_shards, 1);
  lock_shards.reserve(shards);
  for (std::uint64_t i = 0; i < shards; ++i) lock_shards.push_back(std::make_unique<LumetShard>());
}

Result<std::shared_ptr<LumetPipeline>> start_lumet_pool(const LumetConfig& config) {
  auto pool = LumetWorkerPool::start(std::max<std::uint64_t>(config.threads, 1));
  if (!pool) return Err(std::move(pool).error());
  return std::make_shared<LumetPipeline>(config, std::move(*pool));
}

void lumet_adapt(LumetPipeline& pipeline, std::uint64_t conflicts, std::uint64_t total) {
  if (total == 0 || !pipeline.config.adaptive) return;
  const double rate = static_cast<double>(conflicts) / static_cast<double>(total);
  const std::uint64_t current = pipeline.current_wavefront_size.load(std::memory_order_relaxed);
  std::uint64_t next = current;
  bool shrink = false;
  if (rate > pipeline.config.shrink_threshold) {
    next = std::max(current / 4 * 3 + (current % 4) * 3 / 4, pipeline.config.min_wavefront_size);
    shrink = true;
  } else if (rate < pipeline.config.grow_threshold) {
    next = std::min(current / 4 * 5 + (current % 4) * 5 / 4, pipeline.config.wavefront_size);
  } else {
    return;
  }
  if (next == current) return;
  pipeline.current_wavefront_size.store(next, std::memory_order_relaxed);
  if (shrink) {
    VLOG_INFO(kChainLogTarget, "📉 [LUMET] Adaptive: conflict_rate={:.2f}% > {:.1f}% — shrink wavefront {} → {}",
              rate * 100, pipeline.config.shrink_threshold * 100, current, next);
  } else {
    VLOG_INFO(kChainLogTarget, "📈 [LUMET] Adaptive: conflict_rate={:.2f}% < {:.1f}% — grow wavefront {} → {}",
              rate * 100, pipeline.config.grow_threshold * 100, current, next);
  }
}

LumetStats lumet_stats(const LumetPipeline& pipeline) {
  LumetStats out;
  {
    std::shared_lock lock(pipeline.stats_lock);
    out.avg_wavefront_size = pipeline.stats.avg_wavefront_size;
    out.avg_parallelism = pipeline.stats.avg_parallelism;
    out.conflict_rate = pipeline.stats.conflict_rate;
    out.total_build_time_ms = pipeline.stats.total_build_time_ms;
    out.total_exec_time_ms = pipeline.stats.total_exec_time_ms;
    out.preexec_cache_entries = pipeline.stats.preexec_cache_size;
  }
  const auto relaxed = std::memory_order_relaxed;
  out.transactions_processed = pipeline.transactions_processed.load(relaxed);
  out.wavefronts_executed = pipeline.wavefronts_executed.load(relaxed);
  out.conflicts_detected = pipeline.conflicts_detected.load(relaxed);
  out.rollbacks_performed = pipeline.rollbacks_performed.load(relaxed);
  out.preexec_hits = pipeline.preexec_hits.load(relaxed);
  out.preexec_misses = pipeline.preexec_misses.load(relaxed);
  out.current_wavefront_size = pipeline.current_wavefront_size.load(relaxed);
  out.lock_shards = pipeline.lock_shards.size();
  if (auto cache = const_cast<LumetBytesMap&>(pipeline.preexec_cache).try_read()) {
    out.preexec_cache_entries = (*cache)->size();
  }
  return out;
}

Status register_lumet_pipeline(std::shared_ptr<LumetPipeline> pipeline) {
  std::lock_guard lock(g_lumet_register_mutex);
  auto& cell = lumet_registered_cell();
  if (cell.is_set()) return Err(std::string("Lumet pipeline already initialized"));
  cell.set(std::move(pipeline));
  return {};
}

std::shared_ptr<LumetPipeline> tarsel_scheduler_handle() {
  const auto* registered = lumet_registered_cell().get();
  return registered ? *registered : nullptr;
}

}  // namespace velta::blockchain
