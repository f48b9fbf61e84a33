#include "tx_fabric/batch_submit_handler.hpp"

#include <algorithm>
#include <atomic>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "runtime/blocking_pool.hpp"
#include "runtime/panic.hpp"
#include "runtime/sync.hpp"
#include "runtime/timer.hpp"
#include "tx_fabric/batch_signature.hpp"
#include "tx_fabric/ruridazeze.hpp"
#include "util/env.hpp"
#include "util/log.hpp"

namespace velta::tx_fabric {
namespace {

using transaction::Transaction;

constexpr std::string_view kBatchSubmitLogTarget = "velta_blockchain::transaction";
constexpr std::size_t kMinBatchSubmitConcurrency = 16;
constexpr std::size_t kMaxBatchSubmitConcurrency = 1024;

// One batch admitted at a time in the process.
runtime::Semaphore& batch_submit_lock() {
  static runtime::Semaphore lock(1);
  return lock;
}

struct BatchSubmitRun {
  std::vector<Transaction> txs;
  std::vector<bool> accepted;
  std::atomic<std::size_t> next{0};
};

runtime::Task<void> batch_submit_worker(std::shared_ptr<BatchSubmitRun> run,
                                        std::shared_ptr<const BatchSubmitServices> services) {
  for (std::size_t i = run->next.fetch_add(1); i < run->txs.size(); i = run->next.fetch_add(1)) {
    for (int attempt = 1; attempt <= kBatchSubmitAttempts; ++attempt) {
      auto submitting = services->submit(run->txs[i]);
      const Status outcome = co_await std::move(submitting);
      if (outcome) {
        run->accepted[i] = true;
        break;
      }
      if (!batch_submit_retryable(outcome.error())) break;
      auto pausing = services->pause(std::chrono::milliseconds(5 * attempt));
      co_await std::move(pausing);
    }
  }
}

SubmitReply batch_submit_reply(std::uint16_t status, nlohmann::json body) { return SubmitReply{status, body.dump()}; }

}  // namespace

std::size_t batch_submit_concurrency(const std::optional<std::string>& text) {
  if (!text) return kDefaultBatchSubmitConcurrency;
  auto value = util::parse_unsigned_u64(util::trim_white_space(*text));
  if (!value) return kDefaultBatchSubmitConcurrency;
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(*value, kMinBatchSubmitConcurrency, kMaxBatchSubmitConcurrency));
}

bool batch_submit_retryable(std::string_view reason) {
  return reason.find("overloaded") != std::string_view::npos ||
         reason.find("persistence queue") != std::string_view::npos ||
         reason.find("persistence acknowledgement timed out") != std::string_view::npos;
}

BatchSubmitServices process_batch_submit_services() {
  BatchSubmitServices s;
  s.verify = [](std::span<const Transaction> txs, std::uint64_t slot) { return verify_transaction_batch(txs, true, slot); };
  s.current_slot = [] {
    auto ingress = ingress_handle();
    return ingress ? ingress->current_slot() : std::uint64_t{0};
  };
  s.submit = [](Transaction tx) -> runtime::Task<Status> {
    auto ingress = ingress_handle();
    if (!ingress) co_return Err(std::string(kIntakeClosedReason));
    auto submitting = ingress->submit_transaction_plain(std::move(tx));
    co_return co_await std::move(submitting);
  };
  s.pause = [](std::chrono::milliseconds ms) { return runtime::sleep(ms); };
  return s;
}

runtime::Task<Result<SubmitReply>> handle_submit_batch(std::vector<Transaction> txs,
                                                       std::shared_ptr<const BatchSubmitServices> services) {
  if (txs.empty()) co_return batch_submit_reply(400, {{"status", "error"}, {"message", "Empty batch"}});
  const std::size_t total = txs.size();

  auto run = std::make_shared<BatchSubmitRun>();
  {
    auto shared = std::make_shared<std::vector<Transaction>>(std::move(txs));
    const std::uint64_t slot = services->current_slot ? services->current_slot() : 0;
    auto verify = services->verify;
    auto job = [shared, verify, slot] { return verify(*shared, slot); };
    auto verifying = runtime::run_blocking(std::move(job));
    std::vector<Status> verdicts;
    try {
      verdicts = co_await std::move(verifying);
    } catch (...) {
      co_return Err("batch signature verification failed: " +
                    runtime::describe_panic(std::current_exception()).message);
    }
    for (std::size_t i = 0; i < shared->size(); ++i) {
      if (i >= verdicts.size() || !verdicts[i]) continue;
      (*shared)[i].origin = transaction::TxOrigin::Local;
      run->txs.push_back(std::move((*shared)[i]));
    }
  }
  const std::size_t invalid = total - run->txs.size();
  if (run->txs.empty()) {
    VLOG_WARN(kBatchSubmitLogTarget, "\u00e2\u009d\u0152 [BATCH_SUBMIT] All {} transactions failed signature verification",
              total);
    co_return batch_submit_reply(400, {{"status", "error"},
                                       {"message", "All transactions invalid"},
                                       {"accepted", 0},
                                       {"rejected", total},
                                       {"total", total},
                                       {"invalid_signature", invalid}});
  }

  auto locking = batch_submit_lock().acquire();
  runtime::SemaphorePermit permit = co_await std::move(locking);
  const std::size_t concurrency =
      std::min(batch_submit_concurrency(util::env_text("VELTA_BATCH_ADMISSION_CONCURRENCY")), run->txs.size());
  run->accepted.assign(run->txs.size(), false);
  {
    auto ex = co_await boost::asio::this_coro::executor;
    using SpawnOp = decltype(boost::asio::co_spawn(ex, std::declval<runtime::Task<void>>(), boost::asio::deferred));
    std::vector<SpawnOp> workers;
    workers.reserve(concurrency);
    for (std::size_t w = 0; w < concurrency; ++w) {
      workers.push_back(boost::asio::co_spawn(ex, batch_submit_worker(run, services), boost::asio::deferred));
    }
    auto waiting = boost::asio::experimental::make_parallel_group(std::move(workers))
                       .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
    (void)co_await std::move(waiting);
  }
  { auto released = std::move(permit); }

  const std::size_t valid = run->txs.size();
  const std::size_t accepted = static_cast<std::size_t>(std::count(run->accepted.begin(), run->accepted.end(), true));
  const std::size_t rejected = total - accepted;
  const std::size_t admission_rejected = valid - accepted;
  std::uint16_t status = 202;
  std::string status_text = "success";
  if (accepted == 0) {
    status = 429;
    status_text = "overloaded";
  } else if (rejected > 0) {
    status_text = "partial";
  }
  VLOG_INFO(kBatchSubmitLogTarget, "✅ [BATCH_SUBMIT] Processed batch: Accepted {}/{} ({} invalid sigs)", accepted, total,
            invalid);
  co_return batch_submit_reply(status, {{"status", status_text},
                                        {"accepted", accepted},
                                        {"rejected", rejected},
                                        {"admission_rejected", admission_rejected},
                                        {"total", total},
                                        {"invalid_signature", invalid}});
}

}  // namespace velta::tx_fabric
