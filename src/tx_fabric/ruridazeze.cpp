#include "tx_fabric/ruridazeze.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>
#include <mutex>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>

#include "blockchain/tx_canonical_limits.hpp"
#include "node/node_id.hpp"
#include "storage/disk_monitor.hpp"
#include "storage/chain_stand_ins.hpp"
#include "transaction/canonical.hpp"
#include "transaction/compute_units.hpp"
#include "transaction/ingress_settings.hpp"
#include "transaction/recent_tx_cache.hpp"
#include "tx_fabric/http_tx_relay.hpp"
#include "tx_fabric/ingress.hpp"
#include "tx_fabric/leader_forward.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"

namespace velta::tx_fabric {
namespace {

using transaction::Transaction;
using transaction::TransactionType;
using transaction::TxOrigin;

std::atomic<std::uint64_t> g_last_pipeline_size{0};
std::mutex g_ingress_handle_mutex;
std::shared_ptr<RuridaZeze> g_ingress_handle;

std::string_view ingress_sig16(const std::string& sig) { return std::string_view(sig).substr(0, 16); }

void ingress_log_fee_info(const Transaction& tx) {
  const transaction::FeeRequirement fee = transaction::fee_requirement(tx);
  VLOG_DEBUG(kIngressLogTarget, "[RuridaZeze] Fee info: offered={}, dynamic_min={} (dynamic={} + legacy={})", tx.fee,
             fee.need, fee.dynamic, fee.legacy);
}

u128 ingress_now_ns() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(util::wall_now().time_since_epoch()).count();
  return ns < 0 ? 0 : static_cast<u128>(ns);
}

std::uint64_t ingress_now_us() {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(util::wall_now().time_since_epoch()).count();
  return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

// Runs `broadcast` and logs its outcome.
runtime::Task<void> gossip_fallback_broadcast(std::function<runtime::Task<Status>(network::GossipMessage)> broadcast,
                                              network::GossipMessage message, std::string signature,
                                              TxOrigin origin) {
  auto sending = broadcast(std::move(message));
  Status sent = co_await std::move(sending);
  if (sent) {
    VLOG_DEBUG(kIngressLogTarget, "[Pipeline] Successfully broadcasted tx {} to peers (origin={})", signature,
               transaction::to_string(origin));
  } else {
    VLOG_WARN(kIngressLogTarget, "[Pipeline] Broadcast failure for tx {}: {}", signature, sent.error());
  }
}

}  // namespace

// ---- Process services ------------------------------------------------------------------

IngressServices process_ingress_services() {
  IngressServices s;
  s.fabric = [] { return global_tx_fabric(); };
  s.writer = []() -> std::optional<storage::DbWriterSender> {
    const auto* sender = storage::DB_WRITER.get();
    if (sender == nullptr) return std::nullopt;
    return *sender;
  };
  s.disk_read_only = [] { return storage::disk_read_only(); };
  s.current_slot = [] { return storage::current_slot(); };
  s.relay_peers_configured = [] {
    auto relay = http_tx_relay();
    return relay && relay->has_peers();
  };
  s.http_tx_relay_enqueue = [](Transaction tx) {
    auto relay = http_tx_relay();
    return relay && relay->enqueue(std::move(tx));
  };
  s.leader_forward_engine = [] { return std::shared_ptr<LeaderForwardEngine>(leader_forward_engine()); };
  s.broadcast_gossip = [](network::GossipMessage) -> runtime::Task<Status> { co_return Status{}; };
  s.node_id = [] { return node::get_node_id(); };
  s.speculative_engine = [] { return speculative_engine(); };
  s.speculation_enabled = [] { return transaction::ingress_speculation_enabled(); };
  return s;
}

void set_last_pipeline_size(std::uint64_t size) { g_last_pipeline_size.store(size, std::memory_order_relaxed); }
std::uint64_t last_pipeline_size() { return g_last_pipeline_size.load(std::memory_order_relaxed); }

// ---- Fabric entry points ------------------------------------------------------------------

AdmissionResult<AdmittedTx> route_fabric_transaction(TxFabric* fabric, Transaction tx, std::uint64_t anchor) {
  if (fabric == nullptr) return Err(AdmissionError::rejected("TxFabric not initialized"));
  auto admitted = fabric_admit_transaction(*fabric, std::move(tx), anchor, false, true);
  if (admitted) {
    VLOG_TRACE(kIngressLogTarget, "[Fabric] TX {} → lane {} (score={})", admitted->tx_hash, lane_name(admitted->lane),
               admitted->score);
  } else {
    VLOG_TRACE(kIngressLogTarget, "[Fabric] TX rejected: {}", admitted.error().text);
  }
  return admitted;
}

AdmissionResult<AdmittedTx> fabric_submit_with_anchor(TxFabric* fabric, Transaction tx, const BatchAnchor& anchor) {
  if (fabric == nullptr) return Err(AdmissionError::rejected("TxFabric not initialized"));
  return fabric_admit_transaction(*fabric, std::move(tx), anchor.anchor_slot, true, false);
}

bool fabric_rollback_by_signature(TxFabric* fabric, const std::string& signature) {
  if (fabric == nullptr) return false;
  auto removed = fabric_remove_by_signature(*fabric, signature);
  for (const auto& e : removed) {
    fabric_inflight_remove(*fabric, e.tx.tx_hash);
    fabric->contention.contention_release(e.access);
    fabric->dedup.dedup_release(e.tx.tx_hash);
    // The claim goes too: held on, it would refuse a retry as a duplicate and fill the
    // table until it expires.
    fabric->claim_release_any(e.tx.tx_hash);
    fabric->receipt_set(e.tx.tx_hash, TxStatus::rejected("persistence failed"));
  }
  return !removed.empty();
}

// ---- The handle ------------------------------------------------------------------------------

RuridaZeze::RuridaZeze(boost::asio::any_io_executor executor, IngressServices services, std::size_t max_background_tasks)
    : executor_(executor), services_(std::move(services)), background_(std::move(executor), max_background_tasks) {}

void RuridaZeze::spawn_background(runtime::Task<void> task, std::string_view what) {
  if (!background_.try_spawn(std::move(task))) {
    VLOG_DEBUG(kIngressLogTarget, "[Pipeline] background work full; {} dropped", what);
  }
}

runtime::Task<AdmissionResult<Transaction>> RuridaZeze::submit_transaction(Transaction tx, SubmitOptions options) {
  // Nothing suspends between this gate and the durable store's send below, so once
  // close_intake() returns, every admission still going has its write queued.
  if (intake_closed()) co_return Err(AdmissionError{AdmissionError::Kind::IntakeClosed, std::string(kIntakeClosedReason)});
  if (services_.disk_read_only && services_.disk_read_only()) {
    co_return Err(
        AdmissionError::rejected("Node is in read-only mode (disk pressure ≥ Emergency). Free disk space, then retry."));
  }
  const std::string sig = tx.signature;
  std::string expected = options.native ? tx.tx_hash : transaction::canonical_tx_hash(tx);
  if (expected != tx.tx_hash) {
    VLOG_DEBUG(kIngressLogTarget, "[TX_INGRESS] Normalized tx_hash for signature {} from '{}' to '{}'", sig, tx.tx_hash,
               expected);
    tx.tx_hash = std::move(expected);
  }
  VLOG_DEBUG(kIngressLogTarget, "[RuridaZeze] submit_transaction() CALLED for signature: {}", sig);
  if (util::log::enabled(util::log::Level::debug, kIngressLogTarget)) ingress_log_fee_info(tx);

  if (tx.transaction_type == TransactionType::Transfer && tx.amount == 0) {
    VLOG_WARN(kIngressLogTarget, "[RuridaZeze] Zero-amount transfer rejected at ingress sig={}", sig);
    co_return Err(AdmissionError::rejected("Transfer amount must be greater than zero"));
  }
  if (tx.transaction_type == TransactionType::TokenOp) {
    if (auto limits = blockchain::check_tx_canonical_limits(tx); !limits) {
      co_return Err(AdmissionError::rejected(limits.error().to_string()));
    }
  }

  std::optional<storage::DbWriterSender> writer;
  std::optional<storage::DbWriterPermit> permit;
  if (options.persist) {
    writer = services_.writer ? services_.writer() : std::nullopt;
    if (!writer) co_return Err(AdmissionError::rejected("internal error - persistence not initialized"));
    auto reserved = writer->try_reserve();
    if (!reserved) {
      co_return Err(reserved.error() == storage::SendFailure::Closed
                        ? AdmissionError::rejected("internal error - persistence unavailable")
                        : AdmissionError::overloaded("server overloaded - persistence queue full"));
    }
    permit.emplace(std::move(*reserved));
  }

  auto fabric = this->fabric();
  if (fabric) fabric_inflight_insert(*fabric, tx.tx_hash);
  const std::size_t before = fabric ? fabric_pending_total(*fabric) : 0;
  AdmissionResult<AdmittedTx> routed = Err(AdmissionError{});
  if (options.native) {
    routed = options.anchor ? fabric_submit_with_anchor(fabric.get(), tx, *options.anchor)
                            : AdmissionResult<AdmittedTx>(
                                  Err(AdmissionError::rejected("internal error - missing native batch admission context")));
  } else {
    routed = route_fabric_transaction(fabric.get(), tx, current_slot());
  }
  if (!routed) {
    if (fabric) fabric_inflight_remove(*fabric, tx.tx_hash);
    if (routed.error().kind == AdmissionError::Kind::Duplicate) {
      VLOG_DEBUG(kIngressLogTarget, "[TX_INGRESS] duplicate ignored sig={}", ingress_sig16(sig));
    } else {
      VLOG_WARN(kIngressLogTarget, "[TX_INGRESS] SUBMIT FAILED sig={}: {}", ingress_sig16(sig), routed.error().text);
    }
    co_return Err(std::move(routed).error());
  }
  const std::size_t after = fabric ? fabric_pending_total(*fabric) : 0;
  VLOG_TRACE(kIngressLogTarget, "[TX_INGRESS] SUBMIT OK sig={} pipeline {} -> {}", ingress_sig16(sig), before, after);
  set_last_pipeline_size(after);
  transaction::recent_tx_cache(tx);
  if (!options.persist) co_return tx;

  // From here the entry is in the fabric: finish persistence or roll back even when the
  // caller goes away, so nothing non-durable stays pending.
  co_await boost::asio::this_coro::reset_cancellation_state(boost::asio::disable_cancellation());
  std::optional<std::string> reason;
  AdmissionError::Kind failure = AdmissionError::Kind::Rejected;
  {
    auto [ack, reply] = storage::make_write_ack();
    auto sent = permit->send(storage::StoreUnconfirmedTxAck{tx, std::move(ack)});
    permit.reset();
    if (!sent) {
      reason = "persistence acknowledgement channel closed";
    } else {
      auto outcome = co_await reply.wait_for_async(services_.ack_timeout);
      if (!outcome) {
        reason = "persistence acknowledgement timed out";
        failure = AdmissionError::Kind::Overloaded;  // the writer is behind
      } else if (outcome->status == storage::AckStatus::Failed) {
        reason = fmt::format("persistence write failed: {}", outcome->error);
      } else if (outcome->status == storage::AckStatus::Closed) {
        reason = "persistence acknowledgement channel closed";
      }
    }
  }
  co_await boost::asio::this_coro::reset_cancellation_state();
  if (!reason) {
    admit_transaction(tx, true);
    co_return tx;
  }

  const bool rolled_back = fabric_rollback_by_signature(fabric.get(), sig);
  if (fabric) fabric_inflight_remove(*fabric, tx.tx_hash);
  const std::size_t pipeline = fabric ? fabric_pending_total(*fabric) : 0;
  set_last_pipeline_size(pipeline);
  (void)writer->try_send(storage::RemoveUnconfirmedTx{transaction::canonical_tx_hash(tx)});
  VLOG_ERROR(kIngressLogTarget, "[TX_INGRESS] persistence failed sig={} rolled_back={} pipeline_size={} reason={}", sig,
             rolled_back, pipeline, *reason);
  co_return Err(AdmissionError{failure, fmt::format("transaction {} rejected: {}", sig, *reason)});
}

runtime::Task<Status> RuridaZeze::submit_transaction_plain(Transaction tx) {
  auto submission = submit_transaction(std::move(tx), SubmitOptions{});
  auto r = co_await std::move(submission);
  if (!r) co_return Err(std::move(r).error().text);
  co_return Status{};
}

void RuridaZeze::admit_transaction(const Transaction& tx, bool broadcast) {
  const std::string sig = tx.signature;
  const std::string tx_hash = tx.tx_hash;
  if (auto fabric = this->fabric()) {
    fabric_inflight_remove(*fabric, tx_hash);
    fabric->last_submit_us.store(ingress_now_us(), std::memory_order_release);
    fabric->ingress_generation.fetch_add(1, std::memory_order_acq_rel);
  }
  if (services_.speculation_enabled && services_.speculation_enabled() && services_.speculative_engine) {
    if (auto engine = services_.speculative_engine()) {
      engine->speculate_transaction(tx_hash, transaction::to_string(tx.transaction_type), tx.from, tx.to, tx.amount,
                                    tx.fee, tx.kv_access_list);
    }
  }

  const bool local = tx.origin == TxOrigin::Local || tx.origin == TxOrigin::Synthetic;
  const bool relay_peers = services_.relay_peers_configured && services_.relay_peers_configured();
  if (broadcast && local && !relay_peers && services_.leader_forward_engine) {
    if (auto engine = services_.leader_forward_engine()) {
      if (engine->is_leader()) {
        auto held = hold_record(tx, engine->current_slot(), ingress_now_ns());
        spawn_background(engine->leader_forward_handoff(std::move(held)), "leader hand-off");
      } else {
        spawn_background(engine->leader_forward(forward_record(tx), sig), "leader forward");
      }
    }
  }

  VLOG_DEBUG(kIngressLogTarget, "[Pipeline] Transaction processing complete: {}", sig);
  VLOG_DEBUG(kIngressLogTarget, "[Pipeline] Checking broadcast condition for tx {} with origin {}", sig,
             transaction::to_string(tx.origin));
  if (!broadcast) return;
  if (!local) {
    VLOG_DEBUG(kIngressLogTarget, "[Pipeline] Skipping rebroadcast for origin {} sig={} (prevents loops)",
               transaction::to_string(tx.origin), sig);
    return;
  }
  const bool queued = services_.http_tx_relay_enqueue && services_.http_tx_relay_enqueue(tx);
  VLOG_DEBUG(kIngressLogTarget, "[Pipeline] Origin matches broadcast criteria, proceeding with broadcast for tx {}", sig);
  if (queued) return;

  auto message = network::new_gossip_message(services_.node_id ? services_.node_id() : std::string(),
                                             network::gossip::Tx{tx}, {});
  VLOG_DEBUG(kIngressLogTarget, "[Pipeline] HTTP batch unavailable; starting gossip fallback for tx {}", sig);
  if (!services_.broadcast_gossip) return;
  spawn_background(gossip_fallback_broadcast(services_.broadcast_gossip, std::move(message), sig, tx.origin),
                   "gossip fallback");
}

std::vector<Transaction> RuridaZeze::drain_ready_transactions(std::uint64_t n) {
  auto fabric = this->fabric();
  if (n == 0 || !fabric) return {};
  const std::uint64_t slot = current_slot();
  auto entries = fabric_drain_microbatches(*fabric, n, ByteView(), slot);
  std::vector<Transaction> txs;
  txs.reserve(entries.size());
  for (auto& e : entries) txs.push_back(std::move(e.tx));
  if (!txs.empty()) VLOG_DEBUG(kIngressLogTarget, "[Fabric] Drained {} TXs from fabric lanes (slot={})", txs.size(), slot);
  return txs;
}

// ---- Process-wide handle ----------------------------------------------------------------------

std::shared_ptr<RuridaZeze> init_streamline_ingress(boost::asio::any_io_executor executor, IngressServices services) {
  std::lock_guard lock(g_ingress_handle_mutex);
  if (!g_ingress_handle) {
    g_ingress_handle = std::make_shared<RuridaZeze>(std::move(executor), std::move(services));
    VLOG_INFO(kIngressLogTarget, "[TX_INGRESS] RuridaZeze ingress initialized (TxFabric is production execution path)");
  }
  return g_ingress_handle;
}

std::shared_ptr<RuridaZeze> ingress_handle() {
  std::lock_guard lock(g_ingress_handle_mutex);
  return g_ingress_handle;
}

}  // namespace velta::tx_fabric
