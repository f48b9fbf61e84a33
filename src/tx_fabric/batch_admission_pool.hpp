#pragma once
// The isolated worker pool that admits the members of a batch in parallel, and the admission
// of one member with its short retry on overload.
#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/thread.hpp"
#include "transaction/transaction.hpp"
#include "tx_fabric/fabric_types.hpp"
#include "util/result.hpp"

namespace velta::tx_fabric {

inline constexpr std::size_t kDefaultBatchAdmissionThreads = 4;
inline constexpr std::size_t kMaxBatchAdmissionThreads = 32;
inline constexpr int kBatchAdmissionAttempts = 3;

// "velta-batch-admit-{index}".
std::string batch_admission_thread_name(std::size_t index);

// VELTA_BATCH_ADMISSION_THREADS: trimmed unsigned decimal, one leading "+" allowed; 0 gives 1,
// above 32 gives 32; anything else (unset included) gives 4.
std::size_t batch_admission_threads(const std::optional<std::string>& text);

// A fixed set of named threads running ordered parallel maps: every job's indices are taken
// from one shared counter, so an idle worker helps a busy job; jobs of several callers
// interleave.
class BatchAdmissionPool {
 public:
  // Fails with "build isolated transaction batch admission pool: {}" when a thread cannot start.
  static Result<std::shared_ptr<BatchAdmissionPool>> build(std::size_t threads);
  ~BatchAdmissionPool();
  BatchAdmissionPool(const BatchAdmissionPool&) = delete;
  BatchAdmissionPool& operator=(const BatchAdmissionPool&) = delete;

  std::size_t thread_count() const { return threads_.size(); }
  // Runs fn(i) for every i below n on the workers and returns when all have run. Blocks the
  // caller, which must not be a worker of this pool nor of the asynchronous runtime.
  void run_indexed(std::size_t n, const std::function<void(std::size_t)>& fn);

  struct Job;

 private:
  BatchAdmissionPool() = default;
  void worker_loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> jobs_;
  bool stopping_ = false;
  std::vector<runtime::NativeThread> threads_;
};

// The process-wide pool, built on first use with batch_admission_threads of the environment;
// a failed build is remembered and answered to every later call.
Result<std::shared_ptr<BatchAdmissionPool>> BATCH_ADMISSION_POOL();

// One submission of a transaction, driven to its end on the calling thread.
using BlockingSubmit = std::function<AdmissionResult<transaction::Transaction>(transaction::Transaction)>;
using BlockingPause = std::function<void(std::chrono::milliseconds)>;

// At most three submissions of copies of `tx`; after a refusal whose text contains
// "overloaded" or "pipeline full" the worker pauses 5 ms times the attempts made so far,
// then tries again while fewer than three were made. The last outcome is the result.
AdmissionResult<transaction::Transaction> admit_batch_transaction(const transaction::Transaction& tx,
                                                                  const BlockingSubmit& submit,
                                                                  const BlockingPause& pause);

}  // namespace velta::tx_fabric
