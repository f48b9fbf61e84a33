#pragma once
// RuridaZeze, the ingress of every transaction: the ingress gates, the persistence permit and
// acknowledgement, the hand-over to the fabric, and the admission pipeline that follows a
// durable entry (fabric bookkeeping, speculation, leader forwarding, relay or gossip).
//
// The handle keeps no queue of its own. Forwarding and gossip run as tasks of the handle's
// bounded group; work beyond its room is dropped with a debug line.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "network/gossip_message.hpp"
#include "runtime/task.hpp"
#include "runtime/task_group.hpp"
#include "storage/db_writer.hpp"
#include "transaction/transaction.hpp"
#include "tx_fabric/fabric.hpp"
#include "tx_fabric/forwarding.hpp"
#include "tx_fabric/speculation.hpp"
#include "util/result.hpp"

namespace velta::tx_fabric {

inline constexpr std::string_view kIngressLogTarget = "velta_blockchain::tx_ingress";

struct BatchAnchor {
  std::uint64_t anchor_slot = 0;
  std::uint8_t tag = 0;
};

struct SubmitOptions {
  bool persist = true;
  bool native = false;
  std::optional<BatchAnchor> anchor;
};

// What ingress reaches outside itself; process_ingress_services() gives the node's.
struct IngressServices {
  std::function<std::shared_ptr<TxFabric>()> fabric;
  // DB_WRITER's sending side, when the writer exists.
  std::function<std::optional<storage::DbWriterSender>()> writer;
  // The disk watchdog's Emergency level.
  std::function<bool()> disk_read_only;
  // The slot clock's current slot.
  std::function<std::uint64_t()> current_slot;
  // How long a persisted submission waits for the writer's acknowledgement.
  runtime::Duration ack_timeout = std::chrono::seconds(5);

  // Admission.
  std::function<bool()> relay_peers_configured;
  // Offers a transaction to the HTTP relay queue; false when it was not queued.
  std::function<bool(transaction::Transaction)> http_tx_relay_enqueue;
  std::function<std::shared_ptr<LeaderForwardEngine>()> leader_forward_engine;
  std::function<runtime::Task<Status>(network::GossipMessage)> broadcast_gossip;
  std::function<std::string()> node_id;
  std::function<std::shared_ptr<SpeculativeEngine>()> speculative_engine;
  std::function<bool()> speculation_enabled;
};

// The node's services: the process HTTP relay (http_tx_relay.hpp) and leader-forward engine
// (leader_forward.hpp) once start-up has created them, and a gossip broadcaster without peers.
IngressServices process_ingress_services();

inline constexpr std::size_t kIngressBackgroundTasks = 4'096;
// Why a submission is refused once intake is closed.
inline constexpr std::string_view kIntakeClosedReason = "transaction admission is not running";

class RuridaZeze {
 public:
  RuridaZeze(boost::asio::any_io_executor executor, IngressServices services,
             std::size_t max_background_tasks = kIngressBackgroundTasks);
  RuridaZeze(const RuridaZeze&) = delete;
  RuridaZeze& operator=(const RuridaZeze&) = delete;

  // The intake gate, the ingress gates, the permit, the fabric and (with persist) the
  // acknowledged store, then admission. Success carries the transaction as it entered the fabric. Once a persisted
  // transaction is in the fabric, the caller's cancellation no longer interrupts the
  // submission: it finishes admission or rolls back.
  runtime::Task<AdmissionResult<transaction::Transaction>> submit_transaction(transaction::Transaction tx,
                                                                              SubmitOptions options);
  // Persist on, native off, no anchor.
  runtime::Task<Status> submit_transaction_plain(transaction::Transaction tx);

  // The step after a durable entry: in-flight mark cleared, counters, speculation, then (with
  // `broadcast`, for Local and Synthetic origins) leader forwarding and the relay or gossip.
  void admit_transaction(const transaction::Transaction& tx, bool broadcast);

  // Up to `n` transactions drained from the fabric for the current slot (empty seed key).
  std::vector<transaction::Transaction> drain_ready_transactions(std::uint64_t n);

  std::shared_ptr<TxFabric> fabric() const { return services_.fabric ? services_.fabric() : nullptr; }
  const IngressServices& services() const { return services_; }
  std::uint64_t current_slot() const { return services_.current_slot ? services_.current_slot() : 0; }
  boost::asio::any_io_executor executor() const { return executor_; }
  // Starts `task` in the handle's background group; dropped with a debug line when full.
  void spawn_background(runtime::Task<void> task, std::string_view what);
  // Forwarding and gossip tasks still running.
  std::size_t background_tasks() const { return background_.size(); }
  // Cancels the background tasks and waits for them.
  runtime::Task<void> stop() { return background_.stop(); }

  // From now on every submission is refused with kIntakeClosedReason (shutdown has begun);
  // one already past the gate finishes its admission.
  void close_intake() { intake_closed_.store(true); }
  bool intake_closed() const { return intake_closed_.load(); }

 private:
  boost::asio::any_io_executor executor_;
  IngressServices services_;
  runtime::TaskGroup background_;
  std::atomic<bool> intake_closed_{false};
};

// Creates the process-wide handle once (a second call keeps the first).
std::shared_ptr<RuridaZeze> init_streamline_ingress(boost::asio::any_io_executor executor,
                                                    IngressServices services = process_ingress_services());
std::shared_ptr<RuridaZeze> ingress_handle();

// The pipeline size last observed by a submission.
void set_last_pipeline_size(std::uint64_t size);
std::uint64_t last_pipeline_size();

// The fabric's admission of a plain submission at `anchor` (verified off, audit on), with
// its trace or refusal line; "TxFabric not initialized" without a fabric.
AdmissionResult<AdmittedTx> route_fabric_transaction(TxFabric* fabric, transaction::Transaction tx,
                                                     std::uint64_t anchor);
// The native batch path's admission at the batch anchor (verified on, audit off).
AdmissionResult<AdmittedTx> fabric_submit_with_anchor(TxFabric* fabric, transaction::Transaction tx,
                                                      const BatchAnchor& anchor);
// Removes every pending entry carrying `signature`, clearing its in-flight mark, contention,
// duplicate mark and claim and recording Rejected "persistence failed". True when one went.
bool fabric_rollback_by_signature(TxFabric* fabric, const std::string& signature);

}  // namespace velta::tx_fabric
