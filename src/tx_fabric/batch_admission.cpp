#include "tx_fabric/batch_admission.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <exception>
#include <future>
#include <map>
#include <thread>
#include <unordered_set>
#include <utility>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "blockchain/chain_head_snapshot.hpp"
#include "crypto/blake3.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/panic.hpp"
#include "runtime/timer.hpp"
#include "storage/db_writer.hpp"
#include "transaction/canonical.hpp"
#include "tx_fabric/batch_admission_pool.hpp"
#include "tx_fabric/batch_signature.hpp"
#include "tx_fabric/ingress.hpp"
#include "util/env.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"

namespace velta::tx_fabric {
namespace {

using transaction::Transaction;
using transaction::TxOrigin;
using Clock = std::chrono::steady_clock;

void batch_count_up(std::uint32_t& counter, std::size_t by = 1) {
  const std::uint64_t sum = std::uint64_t{counter} + by;
  counter = sum > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(sum);
}

double batch_ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool batch_text_has_duplicate(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text.find("duplicate") != std::string::npos;
}

// The in-batch identity of a transaction: BLAKE3 of its canonical bytes, in hex.
std::string batch_member_key(const Transaction& tx) {
  return util::hex_encode(
      crypto::blake3(transaction::canonical_signing_message(tx, transaction::uses_contract_form(tx.transaction_type))));
}

// The fabric's count of admissions in progress, given back however the batch ends.
class BatchAdmissionGuard {
 public:
  explicit BatchAdmissionGuard(std::shared_ptr<TxFabric> fabric) : fabric_(std::move(fabric)) {
    if (fabric_) fabric_enter_admission(*fabric_);
  }
  ~BatchAdmissionGuard() { release(); }
  BatchAdmissionGuard(const BatchAdmissionGuard&) = delete;
  BatchAdmissionGuard& operator=(const BatchAdmissionGuard&) = delete;
  void release() {
    if (fabric_) fabric_leave_admission(*fabric_);
    fabric_.reset();
  }

 private:
  std::shared_ptr<TxFabric> fabric_;
};

struct ForwardBudget {
  explicit ForwardBudget(std::size_t permits) : available(permits) {}
  std::atomic<std::size_t> available;
};

ForwardBudget& leader_batch_forward_budget() {
  static ForwardBudget budget(
      leader_batch_forward_max_in_flight(util::env_text("VELTA_LEADER_BATCH_FORWARD_MAX_IN_FLIGHT")));
  return budget;
}

runtime::Task<void> run_leader_batch_forward(std::shared_ptr<LeaderForwardEngine> engine, std::vector<Transaction> txs,
                                             ForwardPermit permit) {
  auto forwarding = engine->leader_forward_batch(std::move(txs));
  co_await std::move(forwarding);
  permit.reset();
}

// Offers the removal of a failed batch's rows, waiting a short while for room in the queue.
runtime::Task<void> offer_batch_removal(storage::DbWriterSender writer, std::vector<std::string> hashes,
                                        runtime::Duration wait) {
  storage::DbWriterCommand command = storage::RemoveUnconfirmedTxBatch{std::move(hashes)};
  const auto step = std::chrono::milliseconds(10);
  runtime::Duration waited{0};
  for (;;) {
    auto sent = writer.try_send(std::move(command));
    if (sent) co_return;
    command = std::move(sent.error().command);
    if (sent.error().reason == storage::SendFailure::Closed || waited >= wait) break;
    co_await runtime::sleep(step);
    waited += step;
  }
  VLOG_ERROR(kIngressLogTarget,
             "[QUIC FBT1] could not queue the removal of {} unpersisted batch transactions; they stay in "
             "unconfirmed_transactions until their rows are pruned",
             std::get<storage::RemoveUnconfirmedTxBatch>(command).tx_ids.size());
}

}  // namespace

std::size_t leader_batch_forward_max_in_flight(const std::optional<std::string>& text) {
  if (!text) return 8;
  auto value = util::parse_unsigned_u64(util::trim_white_space(*text));
  if (!value) return 8;
  if (*value == 0) return 1;
  return static_cast<std::size_t>(std::min<std::uint64_t>(*value, 64));
}

std::optional<ForwardPermit> try_take_leader_batch_forward_permit() {
  ForwardBudget& budget = leader_batch_forward_budget();
  std::size_t available = budget.available.load();
  do {
    if (available == 0) return std::nullopt;
  } while (!budget.available.compare_exchange_weak(available, available - 1));
  return ForwardPermit(static_cast<void*>(&budget), [](void* b) { static_cast<ForwardBudget*>(b)->available.fetch_add(1); });
}

std::size_t http_tx_relay_enqueue_all(const IngressServices& services, const std::vector<Transaction>& txs) {
  if (!services.http_tx_relay_enqueue) return 0;
  std::size_t queued = 0;
  for (const auto& tx : txs) {
    if (services.http_tx_relay_enqueue(tx)) ++queued;
  }
  return queued;
}

runtime::Task<Result<BatchAdmissionResults>> admit_batch(std::shared_ptr<RuridaZeze> ingress,
                                                         std::vector<Transaction> candidates, BatchAnchor anchor) {
  auto shared = std::make_shared<std::vector<Transaction>>(std::move(candidates));
  auto job = [ingress, shared, anchor]() -> BatchAdmissionResults {
    auto pool = BATCH_ADMISSION_POOL();
    if (!pool) throw std::runtime_error(pool.error());
    const BlockingSubmit submit = [&ingress, anchor](Transaction tx) -> AdmissionResult<Transaction> {
      SubmitOptions options{.persist = false, .native = true, .anchor = anchor};
      auto future = boost::asio::co_spawn(ingress->executor(), ingress->submit_transaction(std::move(tx), options),
                                          boost::asio::use_future);
      try {
        return future.get();
      } catch (...) {
        return Err(AdmissionError::rejected(runtime::describe_panic(std::current_exception()).message));
      }
    };
    const BlockingPause pause = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
    BatchAdmissionResults results(shared->size(), Err(AdmissionError::rejected("transaction admission did not run")));
    const std::function<void(std::size_t)> one = [&](std::size_t i) {
      results[i] = admit_batch_transaction((*shared)[i], submit, pause);
    };
    (*pool)->run_indexed(shared->size(), one);
    return results;
  };
  auto running = runtime::run_blocking(std::move(job));
  try {
    co_return co_await std::move(running);
  } catch (...) {
    co_return Err("batch admission worker failed: " + runtime::describe_panic(std::current_exception()).message);
  }
}

BatchAdmissionDeps process_batch_admission_deps(std::shared_ptr<RuridaZeze> ingress) {
  BatchAdmissionDeps deps;
  deps.ingress = ingress;
  deps.verify = [](std::span<const Transaction> txs, std::uint64_t slot) { return verify_transaction_batch(txs, true, slot); };
  deps.window = [](std::uint64_t slot) {
    static const IngestEnvironment env = process_ingest_environment();
    BatchWindow w;
    w.anchor_slot = blockchain::admission_anchor_slot(slot, env.try_chain_slots ? env.try_chain_slots() : std::nullopt);
    w.context.current_slot = w.anchor_slot;
    w.context.chain = env.chain_anchor;
    w.context.database = env.database_anchor;
    return w;
  };
  deps.admit = [ingress](std::vector<Transaction> candidates, BatchAnchor anchor) {
    return admit_batch(ingress, std::move(candidates), anchor);
  };
  deps.pool_threads = [] {
    auto pool = BATCH_ADMISSION_POOL();
    return pool ? (*pool)->thread_count() : std::size_t{1};
  };
  return deps;
}

runtime::Task<Result<BatchAdmissionSummary>> submit_transaction_batch(std::vector<Transaction> txs,
                                                                     std::size_t max_batch,
                                                                     std::size_t admission_concurrency,
                                                                     TxOrigin origin, BatchAdmissionDeps deps) {
  if (txs.empty() || txs.size() > max_batch) co_return Err(network::batch_size_error(max_batch));
  const std::shared_ptr<RuridaZeze> ingress = deps.ingress;
  if (!ingress) co_return Err(std::string("internal error - persistence not initialized"));
  const IngressServices& services = ingress->services();
  const auto batch_start = Clock::now();
  const auto verify_start = batch_start;

  // Stage A: every signature in one pass on the blocking pool.
  const std::uint64_t verify_slot = ingress->current_slot();
  auto batch = std::make_shared<std::vector<Transaction>>(std::move(txs));
  auto verify = deps.verify;
  auto verify_job = [batch, verify, verify_slot] { return verify(*batch, verify_slot); };
  auto verifying = runtime::run_blocking(std::move(verify_job));
  std::vector<Status> signatures;
  try {
    signatures = co_await std::move(verifying);
  } catch (...) {
    co_return Err("batch signature worker failed: " + runtime::describe_panic(std::current_exception()).message);
  }
  const double verify_ms = batch_ms_since(verify_start);

  // Stage B: what cannot be admitted leaves before any admission work.
  const BatchWindow window = deps.window(ingress->current_slot());
  std::shared_ptr<LeaderForwardEngine> engine =
      services.leader_forward_engine ? services.leader_forward_engine() : nullptr;
  const bool leader_flag = engine && engine->is_leader();
  BatchAdmissionSummary summary;
  std::map<std::pair<Hash32, std::uint64_t>, std::optional<std::string>> window_outcomes;
  std::unordered_set<std::string> keys;
  keys.reserve(batch->size());
  std::vector<Transaction> candidates;
  for (std::size_t i = 0; i < batch->size(); ++i) {
    Transaction& tx = (*batch)[i];
    if (i >= signatures.size() || !signatures[i]) {
      batch_count_up(summary.rejected);
      batch_count_up(summary.invalid);
      continue;
    }
    const auto pair = std::make_pair(tx.recent_blockhash, tx.last_valid_slot);
    auto cached = window_outcomes.find(pair);
    if (cached == window_outcomes.end()) {
      std::optional<std::string> reason;
      if (auto ok = blockchain::validate_recent_blockhash(tx, window.context, false); !ok) {
        reason = ok.error().to_string();
        VLOG_WARN(kIngressLogTarget, "[QUIC BATCH] canonical admission rejected anchor={} lvs={} reason={}",
                  util::hex_encode(tx.recent_blockhash), tx.last_valid_slot, *reason);
      }
      cached = window_outcomes.emplace(pair, std::move(reason)).first;
    }
    if (cached->second) {
      batch_count_up(summary.rejected);
      continue;
    }
    if (!keys.insert(batch_member_key(tx)).second) {
      batch_count_up(summary.duplicates);
      continue;
    }
    tx.origin = origin;
    candidates.push_back(std::move(tx));
  }
  if (candidates.empty()) {
    VLOG_DEBUG(kIngressLogTarget, "[QUIC FBT1] batch rejected before admission: total={} invalid={} verify_ms={:.3}",
               summary.rejected, summary.invalid, verify_ms);
    co_return summary;
  }

  // Stage C: the fabric's admission count and one slot of the writer's queue.
  auto fabric = ingress->fabric();
  BatchAdmissionGuard admission_guard(fabric);
  std::optional<storage::DbWriterSender> writer = services.writer ? services.writer() : std::nullopt;
  if (!writer) co_return Err(std::string("internal error - persistence not initialized"));
  auto reserved = writer->try_reserve();
  if (!reserved) {
    co_return Err(std::string(reserved.error() == storage::SendFailure::Closed
                                  ? "internal error - persistence unavailable"
                                  : "server overloaded - persistence queue full"));
  }
  std::optional<storage::DbWriterPermit> permit(std::move(*reserved));

  // Stage D: parallel admission on the isolated pool.
  const std::size_t workers = admission_concurrency == 0
                                  ? 1
                                  : std::min({admission_concurrency, candidates.size(), std::size_t{1024}});
  const auto admission_start = Clock::now();
  auto admitting = deps.admit(std::move(candidates), BatchAnchor{window.anchor_slot, leader_flag ? std::uint8_t{1} : std::uint8_t{0}});
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return Err(std::move(admitted).error());
  const double admission_ms = batch_ms_since(admission_start);
  std::vector<Transaction> staged;
  for (auto& result : *admitted) {
    if (result) {
      staged.push_back(std::move(*result));
    } else if (batch_text_has_duplicate(result.error().text)) {
      batch_count_up(summary.duplicates);
    } else {
      batch_count_up(summary.rejected);
    }
  }
  if (staged.empty()) co_return summary;

  // Stage E: one acknowledged write. From here the staged entries are in the fabric: finish
  // or roll back even when the caller goes away.
  co_await boost::asio::this_coro::reset_cancellation_state(boost::asio::disable_cancellation());
  const auto persistence_start = Clock::now();
  std::optional<std::string> reason;
  {
    auto [ack, reply] = storage::make_write_ack();
    auto sent = permit->send(storage::StoreUnconfirmedTxBatchAck{staged, std::move(ack)});
    permit.reset();
    if (!sent) {
      reason = "persistence acknowledgement channel closed";
    } else {
      auto waiting = reply.wait_for_async(deps.ack_timeout);
      auto outcome = co_await std::move(waiting);
      if (!outcome) {
        reason = "persistence acknowledgement timed out";
      } else if (outcome->status == storage::AckStatus::Failed) {
        reason = fmt::format("persistence write failed: {}", outcome->error);
      } else if (outcome->status == storage::AckStatus::Closed) {
        reason = "persistence acknowledgement channel closed";
      }
    }
  }
  const double persistence_ms = batch_ms_since(persistence_start);

  if (reason) {
    std::vector<std::string> hashes;
    hashes.reserve(staged.size());
    for (const auto& tx : staged) {
      if (fabric) {
        fabric_rollback_by_signature(fabric.get(), tx.signature);
        fabric_inflight_remove(*fabric, tx.tx_hash);
      }
      hashes.push_back(transaction::canonical_tx_hash(tx));
    }
    set_last_pipeline_size(fabric ? fabric_pending_total(*fabric) : 0);
    auto removing = offer_batch_removal(*writer, std::move(hashes), deps.remove_wait);
    co_await std::move(removing);
    batch_count_up(summary.rejected, staged.size());
    VLOG_ERROR(kIngressLogTarget, "[QUIC FBT1] atomic batch persistence failed staged={} reason={}", staged.size(),
               *reason);
    co_return summary;
  }

  // Stage F: durable; hand every transaction to the post-admission step.
  batch_count_up(summary.accepted, staged.size());
  if (fabric) audit_cross_shard_batch(*fabric, staged, window.anchor_slot);
  const bool self_forward =
      (origin == TxOrigin::Local || origin == TxOrigin::Synthetic) && services.relay_peers_configured &&
      services.relay_peers_configured();
  for (const auto& tx : staged) ingress->admit_transaction(tx, !self_forward);
  admission_guard.release();
  if (self_forward) {
    if (!engine) {
      const std::size_t queued = http_tx_relay_enqueue_all(services, staged);
      VLOG_WARN(kIngressLogTarget, "[QUIC FBT1] leader-forward unavailable; queued {}/{} durable transactions to HTTP fallback",
                queued, staged.size());
    } else if (auto forward_permit = try_take_leader_batch_forward_permit()) {
      ingress->spawn_background(run_leader_batch_forward(engine, staged, std::move(*forward_permit)),
                                "leader batch forward");
    } else {
      const std::size_t queued = http_tx_relay_enqueue_all(services, staged);
      VLOG_WARN(kIngressLogTarget,
                "[QUIC FBT1] leader-forward budget saturated; queued {}/{} durable transactions to HTTP fallback", queued,
                staged.size());
    }
  }
  std::uint32_t total = summary.accepted;
  batch_count_up(total, summary.rejected);
  batch_count_up(total, summary.duplicates);
  const std::size_t pool_threads = deps.pool_threads ? deps.pool_threads() : workers;
  VLOG_INFO(kIngressLogTarget,
            "[QUIC FBT1] batch total={} accepted={} rejected={} duplicates={} invalid={} admission_workers={} "
            "verify_ms={:.3} admission_ms={:.3} persistence_ms={:.3} total_ms={:.3}",
            total, summary.accepted, summary.rejected, summary.duplicates, summary.invalid,
            std::min(workers, pool_threads), verify_ms, admission_ms, persistence_ms, batch_ms_since(batch_start));
  co_return summary;
}

}  // namespace velta::tx_fabric
