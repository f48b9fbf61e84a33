#pragma once
// The Lumet pipeline: a fixed pool of named worker threads for the CPU part of wavefront
// execution, lock shards and shared maps, the current wavefront size with its adaptation from
// the observed conflict rate, and the execution counters and statistics. Start-up builds one
// and registers it; block execution takes the registered one as its Tarsel scheduler.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/sync.hpp"
#include "runtime/thread.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::blockchain {

struct LumetConfig {
  std::uint64_t wavefront_size = 8192;      // initial, and the largest adaptation reaches
  std::uint64_t min_wavefront_size = 64;    // the smallest adaptation reaches
  std::uint64_t threads = 4;                // workers and permits; 0 counts as 1
  std::uint64_t max_speculative = 50'000;   // kept, unused here
  double shrink_threshold = 0.15;           // conflict rate above which the wavefront shrinks
  double grow_threshold = 0.02;             // conflict rate below which it grows
  std::uint64_t lock_shards = 64;           // 0 counts as 1
  bool optimistic = true;                   // reported at start-up
  bool adaptive = true;                     // lets lumet_adapt change the size
  bool shadow_check = false;                // kept, unused here
  bool prefetch = true;                     // kept, unused here
  bool metrics = true;                      // kept, unused here
};

struct LumetStats {
  std::uint64_t transactions_processed = 0;
  std::uint64_t wavefronts_executed = 0;
  std::uint64_t conflicts_detected = 0;
  std::uint64_t rollbacks_performed = 0;
  std::uint64_t preexec_hits = 0;
  std::uint64_t preexec_misses = 0;
  double avg_wavefront_size = 0;
  double avg_parallelism = 0;
  std::uint64_t current_wavefront_size = 0;
  double conflict_rate = 0;
  std::uint64_t preexec_cache_entries = 0;
  std::uint64_t lock_shards = 0;
  double total_build_time_ms = 0;
  double total_exec_time_ms = 0;
};

// The statistics record; the executing code changes it under `LumetPipeline::stats_lock`.
struct LumetStatsRecord {
  double avg_wavefront_size = 0;
  double avg_parallelism = 0;
  double conflict_rate = 0;
  double total_build_time_ms = 0;
  double total_exec_time_ms = 0;
  std::uint64_t preexec_cache_size = 0;
};

// Fixed worker threads. `run_indexed` hands out indices 0..count-1 to the workers and returns
// once every call has finished; it must not be called from a worker.
class LumetWorkerPool {
 public:
  static Result<std::unique_ptr<LumetWorkerPool>> start(std::size_t threads);
  ~LumetWorkerPool();
  LumetWorkerPool(const LumetWorkerPool&) = delete;
  LumetWorkerPool& operator=(const LumetWorkerPool&) = delete;

  void run_indexed(std::size_t count, const std::function<void(std::size_t)>& body);
  std::size_t size() const { return threads_.size(); }

 private:
  LumetWorkerPool() = default;
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<runtime::NativeThread> threads_;
};

using LumetShard = runtime::RwLock<std::unordered_map<std::string, std::uint64_t>>;
using LumetBytesMap = runtime::RwLock<std::unordered_map<std::string, Bytes>>;

class LumetPipeline {
 public:
  LumetPipeline(LumetConfig config, std::unique_ptr<LumetWorkerPool> pool);

  const LumetConfig config;
  std::vector<std::unique_ptr<LumetShard>> lock_shards;
  LumetBytesMap preexec_cache;
  LumetBytesMap further_maps[4];
  std::counting_semaphore<> permits;

  // The scheduler's wavefront bound; relaxed loads and stores, changed by lumet_adapt.
  std::atomic<std::uint64_t> current_wavefront_size;
  std::atomic<std::uint64_t> transactions_processed{0};
  std::atomic<std::uint64_t> wavefronts_executed{0};
  std::atomic<std::uint64_t> conflicts_detected{0};
  std::atomic<std::uint64_t> rollbacks_performed{0};
  std::atomic<std::uint64_t> preexec_hits{0};
  std::atomic<std::uint64_t> preexec_misses{0};

  mutable std::shared_mutex stats_lock;
  LumetStatsRecord stats;

  std::uint64_t max_wavefront_size() const { return current_wavefront_size.load(std::memory_order_relaxed); }
  // Null when the pipeline runs without workers (CPU work then runs on the caller).
  LumetWorkerPool* workers() const { return pool_.get(); }

 private:
  std::unique_ptr<LumetWorkerPool> pool_;
};

// A pipeline with its worker pool; the error "failed to create Lumet execution thread pool".
Result<std::shared_ptr<LumetPipeline>> start_lumet_pool(const LumetConfig& config);

// Shrinks the wavefront by a quarter (floored, not below the smallest) above the shrink
// threshold, grows it by a quarter (not above the initial size) below the grow threshold.
void lumet_adapt(LumetPipeline& pipeline, std::uint64_t conflicts, std::uint64_t total);

// Never waits for the pre-execution cache: when it is locked the last-known size is reported.
LumetStats lumet_stats(const LumetPipeline& pipeline);

// The process-wide pipeline. Registration succeeds once; later calls fail with "Lumet
// pipeline already initialized".
Status register_lumet_pipeline(std::shared_ptr<LumetPipeline> pipeline);
// The registered pipeline, or null before registration.
std::shared_ptr<LumetPipeline> tarsel_scheduler_handle();

}  // namespace velta::blockchain
