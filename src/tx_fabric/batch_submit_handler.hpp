#pragma once
// POST /transactions/batch after the route's checks: every signature verified at once on the
// blocking pool, the valid transactions admitted with bounded concurrency and a short retry on
// overload, one batch at a time in the process; the reply carries counts only.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/task.hpp"
#include "transaction/transaction.hpp"
#include "tx_fabric/submit_reply.hpp"
#include "util/result.hpp"

namespace velta::tx_fabric {

inline constexpr std::size_t kDefaultBatchSubmitConcurrency = 256;
inline constexpr int kBatchSubmitAttempts = 3;

struct BatchSubmitServices {
  // One signature outcome per transaction at `slot` (runs on the blocking pool).
  std::function<std::vector<Status>(std::span<const transaction::Transaction>, std::uint64_t slot)> verify;
  // The slot clock's current slot; 0 while it does not exist.
  std::function<std::uint64_t()> current_slot;
  // One transaction into ingress: success or the refusal text.
  std::function<runtime::Task<Status>(transaction::Transaction)> submit;
  // The pause after a retryable refusal (the runtime's timer).
  std::function<runtime::Task<void>(std::chrono::milliseconds)> pause;
};

// The node's: the batch signature check with the compact gate, the process ingress.
BatchSubmitServices process_batch_submit_services();

// VELTA_BATCH_ADMISSION_CONCURRENCY: trimmed unsigned decimal, "+" allowed, held within
// 16..=1024; unset or anything else gives 256.
std::size_t batch_submit_concurrency(const std::optional<std::string>& text);

// A refusal worth another try: it contains "overloaded", "persistence queue" or
// "persistence acknowledgement timed out" (letter case as written).
bool batch_submit_retryable(std::string_view reason);

// The reply (status and JSON body), or the failure of the signature work, which the route
// answers without a body.
runtime::Task<Result<SubmitReply>> handle_submit_batch(std::vector<transaction::Transaction> txs,
                                                       std::shared_ptr<const BatchSubmitServices> services);

}  // namespace velta::tx_fabric
