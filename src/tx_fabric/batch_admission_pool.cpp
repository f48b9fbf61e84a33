#include "tx_fabric/batch_admission_pool.hpp"

#include <atomic>

#include <fmt/format.h>

#include "util/env.hpp"

namespace velta::tx_fabric {

struct BatchAdmissionPool::Job {
  std::size_t n = 0;
  const std::function<void(std::size_t)>* fn = nullptr;
  std::atomic<std::size_t> next{0};
  std::size_t finished = 0;  // under the pool's mutex
  std::condition_variable done;
};

std::string batch_admission_thread_name(std::size_t index) { return fmt::format("velta-batch-admit-{}", index); }

std::size_t batch_admission_threads(const std::optional<std::string>& text) {
  if (!text) return kDefaultBatchAdmissionThreads;
  auto value = util::parse_unsigned_u64(util::trim_white_space(*text));
  if (!value) return kDefaultBatchAdmissionThreads;
  if (*value == 0) return 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>(*value, kMaxBatchAdmissionThreads));
}

Result<std::shared_ptr<BatchAdmissionPool>> BatchAdmissionPool::build(std::size_t threads) {
  std::shared_ptr<BatchAdmissionPool> pool(new BatchAdmissionPool());
  for (std::size_t i = 0; i < threads; ++i) {
    auto started = runtime::spawn_thread({batch_admission_thread_name(i), 0}, [raw = pool.get()] { raw->worker_loop(); });
    if (!started) return Err(fmt::format("build isolated transaction batch admission pool: {}", started.error()));
    pool->threads_.push_back(std::move(*started));
  }
  return pool;
}

BatchAdmissionPool::~BatchAdmissionPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void BatchAdmissionPool::worker_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (stopping_) return;
    std::shared_ptr<Job> job = jobs_.front();
    lock.unlock();
    std::size_t ran = 0;
    for (std::size_t i = job->next.fetch_add(1); i < job->n; i = job->next.fetch_add(1)) {
      (*job->fn)(i);
      ++ran;
    }
    lock.lock();
    // The counter ran out: nobody should pick this job up again.
    if (!jobs_.empty() && jobs_.front() == job) jobs_.pop_front();
    job->finished += ran;
    if (job->finished == job->n) job->done.notify_all();
  }
}

void BatchAdmissionPool::run_indexed(std::size_t n, const std::function<void(std::size_t)>& fn) {
  if (n == 0) return;
  auto job = std::make_shared<Job>();
  job->n = n;
  job->fn = &fn;
  std::unique_lock lock(mutex_);
  jobs_.push_back(job);
  wake_.notify_all();
  job->done.wait(lock, [&] { return job->finished == job->n; });
}

Result<std::shared_ptr<BatchAdmissionPool>> BATCH_ADMISSION_POOL() {
  static const Result<std::shared_ptr<BatchAdmissionPool>> pool =
      BatchAdmissionPool::build(batch_admission_threads(util::env_text("VELTA_BATCH_ADMISSION_THREADS")));
  return pool;
}

namespace {

bool batch_admission_retryable(const std::string& text) {
  return text.find("overloaded") != std::string::npos || text.find("pipeline full") != std::string::npos;
}

}  // namespace

AdmissionResult<transaction::Transaction> admit_batch_transaction(const transaction::Transaction& tx,
                                                                  const BlockingSubmit& submit,
                                                                  const BlockingPause& pause) {
  AdmissionResult<transaction::Transaction> result =
      Err(AdmissionError::rejected("transaction admission did not run"));
  for (int attempt = 1; attempt <= kBatchAdmissionAttempts; ++attempt) {
    result = submit(tx);
    if (result || !batch_admission_retryable(result.error().text)) break;
    pause(std::chrono::milliseconds(5 * attempt));
  }
  return result;
}

}  // namespace velta::tx_fabric
