#pragma once
// Admission of a batch that arrives in one piece (an FBT1 or BTX1 frame, the binary relay
// route): one signature pass off the runtime's workers, the pre-admission filter (signature,
// recent blockhash once per pair, in-batch duplicates), parallel admission on the isolated
// pool, one acknowledged write for every admitted transaction, then the post-admission step
// and, for a batch of this node's own, the forward to the upcoming leaders.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "blockchain/recent_blockhash.hpp"
#include "network/tx_frames.hpp"
#include "runtime/task.hpp"
#include "transaction/transaction.hpp"
#include "tx_fabric/ruridazeze.hpp"
#include "util/result.hpp"

namespace velta::tx_fabric {

using BatchAdmissionSummary = network::BatchAdmissionCounts;

// The anchor slot of a batch and the window its recent blockhashes are checked in.
struct BatchWindow {
  std::uint64_t anchor_slot = 0;
  blockchain::RecentBlockhashContext context;
};

using BatchAdmissionResults = std::vector<AdmissionResult<transaction::Transaction>>;

struct BatchAdmissionDeps {
  std::shared_ptr<RuridaZeze> ingress;
  // One signature outcome per transaction at `slot` (run on the blocking pool).
  std::function<std::vector<Status>(std::span<const transaction::Transaction>, std::uint64_t slot)> verify;
  // The anchor slot and window at `slot`, read from the chain state when its lock is free.
  std::function<BatchWindow(std::uint64_t slot)> window;
  // Admits every candidate at the anchor, one result per candidate in order; fails only when
  // the hand-off itself fails.
  std::function<runtime::Task<Result<BatchAdmissionResults>>(std::vector<transaction::Transaction>, BatchAnchor)> admit;
  // Threads of the admission pool, for the summary line.
  std::function<std::size_t()> pool_threads;
  runtime::Duration ack_timeout = std::chrono::seconds(5);
  // How long the removal of a failed batch's rows may wait for room in the writer's queue.
  runtime::Duration remove_wait = std::chrono::milliseconds(250);
};

// The node's: the batch signature check with the compact gate, the fabric's chain and
// database anchors, admission on BATCH_ADMISSION_POOL through `ingress`.
BatchAdmissionDeps process_batch_admission_deps(std::shared_ptr<RuridaZeze> ingress);

// Admission on BATCH_ADMISSION_POOL: each candidate submitted without persistence, natively,
// at the anchor, by admit_batch_transaction on a pool worker that drives the submission on
// the ingress's executor. Fails with "batch admission worker failed: {}".
runtime::Task<Result<BatchAdmissionResults>> admit_batch(std::shared_ptr<RuridaZeze> ingress,
                                                         std::vector<transaction::Transaction> candidates,
                                                         BatchAnchor anchor);

// The number of copies of `txs` the ingress's HTTP relay took.
std::size_t http_tx_relay_enqueue_all(const IngressServices& services, const std::vector<transaction::Transaction>& txs);

// VELTA_LEADER_BATCH_FORWARD_MAX_IN_FLIGHT: trimmed, "+" allowed; 0 gives 1, 64 and above give
// 64; unset or unparsable gives 8.
std::size_t leader_batch_forward_max_in_flight(const std::optional<std::string>& text);

// A permit of the batch-forward budget; given back when the last copy goes.
using ForwardPermit = std::shared_ptr<void>;
// Takes a permit of the process-wide budget without waiting; nothing when none is free.
std::optional<ForwardPermit> try_take_leader_batch_forward_permit();

// Refuses an empty batch or one above `max_batch` with "transaction batch size must be in
// 1..={}"; the persistence reservations refuse it with their texts. Otherwise the four
// counters, saturating; a failed write rolls the admitted transactions back and counts them
// rejected. A Local or Synthetic batch with relay peers configured forwards itself as one
// leader batch (the HTTP relay when no engine or no budget permit); the others go through
// the per-transaction forwarding of admission.
runtime::Task<Result<BatchAdmissionSummary>> submit_transaction_batch(std::vector<transaction::Transaction> txs,
                                                                     std::size_t max_batch,
                                                                     std::size_t admission_concurrency,
                                                                     transaction::TxOrigin origin,
                                                                     BatchAdmissionDeps deps);

}  // namespace velta::tx_fabric
