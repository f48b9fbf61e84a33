#pragma once
// An ingress on a private io_context driven by a test clock, over a small fabric and a
// writer queue the test answers itself (or an auto-answering writer thread).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "runtime/task_group.hpp"
#include "runtime/test_clock.hpp"
#include "runtime/testing.hpp"
#include "storage/db_writer.hpp"
#include "support.hpp"
#include "tx_fabric/ruridazeze.hpp"

namespace velta::tx_fabric::test {

// Records what admission hands to the engine.
class FakeLeaderEngine : public LeaderForwardEngine {
 public:
  explicit FakeLeaderEngine(bool leader) : leader_(leader) {}
  bool is_leader() const override { return leader_; }
  std::uint64_t current_slot() const override { return 41; }
  runtime::Task<void> leader_forward_handoff(PreValidatedTx record) override {
    held.push_back(std::move(record));
    co_return;
  }
  runtime::Task<void> leader_forward(PreValidatedTx record, std::string signature) override {
    forwarded.push_back(std::move(record));
    signatures.push_back(std::move(signature));
    co_return;
  }
  runtime::Task<void> leader_forward_batch(std::vector<transaction::Transaction> txs) override {
    batches.push_back(std::move(txs));
    co_return;
  }
  std::vector<PreValidatedTx> held;
  std::vector<PreValidatedTx> forwarded;
  std::vector<std::string> signatures;
  std::vector<std::vector<transaction::Transaction>> batches;

 private:
  bool leader_;
};

class IngressRig {
 public:
  explicit IngressRig(std::size_t queue_capacity = 8, FabricConfig config = {}) : fabric(small_fabric(config)) {
    runtime::use_test_clock(ctx, clock);
    auto [s, r] = storage::db_writer_channel(queue_capacity);
    sender.emplace(std::move(s));
    receiver.emplace(std::move(r));
    services.fabric = [f = fabric] { return f; };
    services.writer = [this]() -> std::optional<storage::DbWriterSender> {
      if (!writer_present) return std::nullopt;
      return sender;
    };
    services.current_slot = [] { return kAnchorSlot; };
    services.relay_peers_configured = [this] { return relay_peers; };
    services.http_tx_relay_enqueue = [this](transaction::Transaction) { return relay_accepts; };
    services.leader_forward_engine = [this] { return leader; };
    services.broadcast_gossip = [this](network::GossipMessage m) -> runtime::Task<Status> {
      gossiped.push_back(std::move(m));
      co_return Status{};
    };
    services.node_id = [] { return std::string("node-under-test"); };
    services.speculative_engine = [this] { return speculation; };
    services.speculation_enabled = [this] { return speculation != nullptr; };
  }
  ~IngressRig() {
    if (ingress) runtime::run_to_completion(ctx, ingress->stop());
    ingress.reset();
    services = {};
    sender.reset();
    if (auto_writer.joinable()) auto_writer.join();
  }

  RuridaZeze& start() {
    ingress = std::make_shared<RuridaZeze>(ctx.get_executor(), services);
    return *ingress;
  }

  // Answers every acknowledged store with Ok from a thread of its own, until the queue closes.
  void answer_stores_ok() {
    auto_writer = std::thread([rx = std::move(*receiver)]() mutable {
      while (auto command = rx.recv()) {
        if (auto* store = std::get_if<storage::StoreUnconfirmedTxAck>(&*command)) store->ack.send_ok();
      }
    });
    receiver.reset();
  }

  AdmissionResult<transaction::Transaction> submit(transaction::Transaction tx, SubmitOptions options = {}) {
    return runtime::run_to_completion(ctx, ingress->submit_transaction(std::move(tx), options));
  }

  // Starts a submission in the rig's own group, runs it up to its first wait and answers the
  // store command the writer received (nothing when the submission ended before it).
  std::optional<storage::DbWriterCommand> start_submit(transaction::Transaction tx) {
    EXPECT_TRUE(submissions.try_spawn([](RuridaZeze& in, transaction::Transaction t, auto& o) -> runtime::Task<void> {
      auto submission = in.submit_transaction(std::move(t), SubmitOptions{});
      o = co_await std::move(submission);
    }(*ingress, std::move(tx), submitted)));
    ctx.poll();
    return receiver->try_recv();
  }

  std::shared_ptr<runtime::TestClock> clock = std::make_shared<runtime::TestClock>();
  boost::asio::io_context ctx;
  std::shared_ptr<TxFabric> fabric;
  std::optional<storage::DbWriterSender> sender;
  std::optional<storage::DbWriterReceiver> receiver;
  bool writer_present = true;
  bool relay_peers = false;
  bool relay_accepts = false;
  std::shared_ptr<LeaderForwardEngine> leader;
  std::shared_ptr<SpeculativeEngine> speculation;
  std::vector<network::GossipMessage> gossiped;
  IngressServices services;
  std::shared_ptr<RuridaZeze> ingress;
  std::thread auto_writer;
  runtime::TaskGroup submissions{ctx.get_executor(), 1};
  std::optional<AdmissionResult<transaction::Transaction>> submitted;
};

}  // namespace velta::tx_fabric::test
