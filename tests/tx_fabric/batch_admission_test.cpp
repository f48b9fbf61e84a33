#include "tx_fabric/batch_admission.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "ingress_rig.hpp"
#include "sharding/cross_shard.hpp"
#include "transaction/canonical.hpp"
#include "tx_fabric/batch_signature.hpp"

namespace velta::tx_fabric {
namespace {

using namespace test;
using transaction::Transaction;
using transaction::TxOrigin;

// A rig whose batch admission runs over its ingress: a private memo for the signature pass,
// the test anchor for the window, each candidate submitted on the rig's context.
struct BatchRig : IngressRig {
  explicit BatchRig(std::size_t queue_capacity = 8) : IngressRig(queue_capacity) { start(); }

  BatchAdmissionDeps deps() {
    BatchAdmissionDeps d;
    d.ingress = ingress;
    d.verify = [this](std::span<const Transaction> txs, std::uint64_t slot) {
      return verify_transaction_batch(txs, true, slot, memo);
    };
    d.window = [](std::uint64_t) {
      BatchWindow w;
      w.anchor_slot = kAnchorSlot;
      w.context.current_slot = kAnchorSlot;
      w.context.database = [](std::string_view h) -> std::optional<std::uint64_t> {
        if (h == util::hex_encode(known_anchor())) return kAnchorSlot;
        return std::nullopt;
      };
      return w;
    };
    d.admit = [this](std::vector<Transaction> candidates, BatchAnchor anchor)
        -> runtime::Task<Result<BatchAdmissionResults>> {
      BatchAdmissionResults out;
      for (auto& tx : candidates) {
        admitted_origins.push_back(tx.origin);
        auto submitting = ingress->submit_transaction(std::move(tx), SubmitOptions{false, true, anchor});
        out.push_back(co_await std::move(submitting));
      }
      co_return out;
    };
    d.pool_threads = [] { return std::size_t{4}; };
    return d;
  }

  Result<BatchAdmissionSummary> run(std::vector<Transaction> txs, TxOrigin origin = TxOrigin::Network,
                                    std::size_t max_batch = 2048, std::size_t concurrency = 256) {
    return runtime::run_to_completion(ctx, submit_transaction_batch(std::move(txs), max_batch, concurrency, origin, deps()));
  }

  // Answers every batch store with Ok until the queue closes.
  void answer_batches_ok() {
    auto_writer = std::thread([rx = std::move(*receiver)]() mutable {
      while (auto command = rx.recv()) {
        if (auto* store = std::get_if<storage::StoreUnconfirmedTxBatchAck>(&*command)) store->ack.send_ok();
      }
    });
    receiver.reset();
  }

  transaction::SigMemo memo;
  std::vector<TxOrigin> admitted_origins;
};

TEST(BatchAdmission, SizeBounds) {
  BatchRig rig;
  const struct {
    std::size_t size;
    std::size_t max_batch;
  } cases[] = {{0, 2048}, {2049, 2048}, {8193, 8192}};
  for (const auto& c : cases) {
    auto out = rig.run(std::vector<Transaction>(c.size, signed_transfer(1)), TxOrigin::Network, c.max_batch);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "transaction batch size must be in 1..=" + std::to_string(c.max_batch));
  }
  EXPECT_TRUE(rig.admitted_origins.empty());
}

TEST(BatchAdmission, AllInvalidSignaturesSucceedEvenWithAFullQueue) {
  BatchRig rig(1);
  ASSERT_TRUE(rig.sender->try_send(storage::Flush{}));  // the queue is full
  CapturedLog log("debug");
  auto out = rig.run({forged_transfer(1), forged_transfer(2), forged_transfer(3)});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, (BatchAdmissionSummary{0, 0, 3, 3}));
  EXPECT_TRUE(log.has("[QUIC FBT1] batch rejected before admission: total=3 invalid=3 verify_ms=",
                      util::log::Level::debug));
  EXPECT_FALSE(log.contains("[QUIC FBT1] batch total="));
}

TEST(BatchAdmission, ARefusedBlockhashPairIsCheckedAndLoggedOnce) {
  BatchRig rig;
  rig.answer_batches_ok();
  auto stale = [](std::uint8_t sender) {
    auto kp = key(sender);
    Transaction t = signed_transfer(sender);
    t.recent_blockhash.fill(0x01);  // unknown anchor
    t.signature = util::base58_encode(crypto::ed25519_sign(kp, transaction::canonical_signing_message(t, false)));
    return t;
  };
  CapturedLog log("warn");
  auto out = rig.run({stale(1), stale(2), signed_transfer(3)});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, (BatchAdmissionSummary{1, 0, 2, 0}));
  EXPECT_EQ(log.count("[QUIC BATCH] canonical admission rejected anchor=0101"), 1u);
}

TEST(BatchAdmission, DuplicatesInTheBatchAndInTheFabricCountAsDuplicates) {
  BatchRig rig;
  rig.answer_batches_ok();
  ASSERT_TRUE(rig.run({signed_transfer(2)}));
  auto out = rig.run({signed_transfer(1), signed_transfer(1), signed_transfer(2), forged_transfer(4)});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, (BatchAdmissionSummary{1, 2, 1, 1}));
  for (auto origin : rig.admitted_origins) EXPECT_EQ(origin, TxOrigin::Network);
  EXPECT_EQ(fabric_pending_total(*rig.fabric), 2u);
}

// A durable batch's transfers between shards are recorded by the cross-shard audit at the
// batch's anchor slot; a refused one is not.
TEST(BatchAdmission, DurableCrossShardTransfersAreAudited) {
  BatchRig rig;
  rig.answer_batches_ok();
  std::vector<Transaction> txs;
  for (int i = 1; i <= 6; ++i) txs.push_back(signed_transfer(i));
  const std::uint16_t shards = rig.fabric->cross_shard.shard_count();
  std::size_t crossing = 0;
  for (const auto& tx : txs) crossing += sharding::shard_of(tx.from, shards) != sharding::shard_of(tx.to, shards);
  ASSERT_GT(crossing, 0u);
  txs.push_back(forged_transfer(9));
  ASSERT_TRUE(rig.run(txs));
  std::size_t recorded = 0;
  for (std::uint16_t shard = 0; shard < shards; ++shard) {
    if (const auto* box = rig.fabric->cross_shard.outbox(shard)) {
      recorded += box->outgoing().size();
      for (const auto& message : box->outgoing()) EXPECT_EQ(message.created_at_slot, kAnchorSlot);
    }
  }
  EXPECT_EQ(recorded, crossing);
}

TEST(BatchAdmission, AFullWriterQueueRefusesTheWholeBatch) {
  BatchRig rig(1);
  ASSERT_TRUE(rig.sender->try_send(storage::Flush{}));
  auto out = rig.run({signed_transfer(1), signed_transfer(2)});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "server overloaded - persistence queue full");
  EXPECT_TRUE(rig.admitted_origins.empty());
  EXPECT_EQ(fabric_pending_total(*rig.fabric), 0u);
  rig.writer_present = false;
  EXPECT_EQ(rig.run({signed_transfer(1)}).error(), "internal error - persistence not initialized");
}

TEST(BatchAdmission, AnUnansweredWriteRollsTheBatchBack) {
  BatchRig rig;
  const std::vector<Transaction> txs = {signed_transfer(1), signed_transfer(2)};
  std::optional<Result<BatchAdmissionSummary>> out;
  ASSERT_TRUE(rig.submissions.try_spawn([](BatchRig& r, std::vector<Transaction> t, auto& o) -> runtime::Task<void> {
    auto running = submit_transaction_batch(std::move(t), 2048, 256, TxOrigin::Network, r.deps());
    o = co_await std::move(running);
  }(rig, txs, out)));
  std::optional<storage::DbWriterCommand> store;
  while (!(store = rig.receiver->try_recv())) rig.ctx.run_one();
  ASSERT_TRUE(std::holds_alternative<storage::StoreUnconfirmedTxBatchAck>(*store));  // never answered
  EXPECT_EQ(std::get<storage::StoreUnconfirmedTxBatchAck>(*store).txs.size(), 2u);
  EXPECT_EQ(fabric_pending_total(*rig.fabric), 2u);

  CapturedLog log("error");
  runtime::run_to_completion(rig.ctx, rig.clock->advance(std::chrono::milliseconds(4'999)));
  EXPECT_FALSE(out);
  runtime::run_to_completion(rig.ctx, rig.clock->advance(std::chrono::milliseconds(1)));
  rig.ctx.poll();
  ASSERT_TRUE(out);
  ASSERT_TRUE(*out);
  EXPECT_EQ(**out, (BatchAdmissionSummary{0, 0, 2, 0}));
  EXPECT_TRUE(log.contains("[QUIC FBT1] atomic batch persistence failed staged=2 reason=persistence acknowledgement timed out"));
  EXPECT_EQ(fabric_pending_total(*rig.fabric), 0u);
  EXPECT_EQ(rig.fabric->receipts.receipt_get(txs[0].tx_hash)->reason, "persistence failed");
  auto removal = rig.receiver->try_recv();
  ASSERT_TRUE(removal);
  EXPECT_EQ(std::get<storage::RemoveUnconfirmedTxBatch>(*removal).tx_ids,
            (std::vector<std::string>{transaction::canonical_tx_hash(txs[0]), transaction::canonical_tx_hash(txs[1])}));
}

TEST(BatchAdmission, OnlyALocalBatchWithRelayPeersForwardsItself) {
  const struct {
    const char* name;
    TxOrigin origin;
    bool relay_peers;
    bool engine;
    std::size_t leader_batches;
    std::size_t per_tx_forwards;
    const char* warn;
  } cases[] = {
      {"network batch", TxOrigin::Network, true, true, 0, 0, nullptr},
      {"local batch, no relay peers", TxOrigin::Local, false, true, 0, 2, nullptr},
      {"local batch", TxOrigin::Local, true, true, 1, 0, nullptr},
      {"local batch without engine", TxOrigin::Local, true, false, 0, 0,
       "[QUIC FBT1] leader-forward unavailable; queued 2/2 durable transactions to HTTP fallback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BatchRig rig;
    rig.answer_batches_ok();
    rig.relay_peers = c.relay_peers;
    rig.relay_accepts = true;
    auto engine = std::make_shared<FakeLeaderEngine>(false);
    rig.leader = c.engine ? engine : nullptr;
    CapturedLog log("warn");
    auto out = rig.run({signed_transfer(1), signed_transfer(2)}, c.origin);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->accepted, 2u);
    rig.ctx.poll();
    EXPECT_EQ(engine->batches.size(), c.leader_batches);
    EXPECT_EQ(engine->forwarded.size(), c.per_tx_forwards);
    if (c.warn) {
      EXPECT_TRUE(log.contains(c.warn));
    }
  }
}

TEST(BatchAdmission, SummaryLineReportsOneWorkerForConcurrencyZero) {
  BatchRig rig;
  rig.answer_batches_ok();
  CapturedLog log("info");
  auto out = rig.run({signed_transfer(1), forged_transfer(2)}, TxOrigin::Network, 2048, 0);
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(log.contains("[QUIC FBT1] batch total=2 accepted=1 rejected=1 duplicates=0 invalid=1 admission_workers=1 "));
}

TEST(BatchAdmission, ThePoolAdmitsEveryCandidateInOrder) {
  BatchRig rig;
  std::vector<Transaction> candidates = {signed_transfer(1), signed_transfer(2), signed_transfer(1)};
  auto out = runtime::run_to_completion(rig.ctx, admit_batch(rig.ingress, candidates, BatchAnchor{kAnchorSlot, 0}));
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->size(), 3u);
  ASSERT_TRUE((*out)[1]);
  EXPECT_EQ((*out)[1]->signature, candidates[1].signature);
  // The two copies race on the workers: one is admitted, the other is a duplicate.
  ASSERT_NE(static_cast<bool>((*out)[0]), static_cast<bool>((*out)[2]));
  const auto& refused = (*out)[0] ? (*out)[2] : (*out)[0];
  EXPECT_EQ(refused.error().kind, AdmissionError::Kind::Duplicate);
}

TEST(BatchAdmission, ForwardBudgetSetting) {
  const struct {
    std::optional<std::string> text;
    std::size_t permits;
  } cases[] = {{std::nullopt, 8}, {"0", 1}, {" 16 ", 16}, {"100", 64}, {"x", 8}, {"+3", 3}};
  for (const auto& c : cases) EXPECT_EQ(leader_batch_forward_max_in_flight(c.text), c.permits);
}

}  // namespace
}  // namespace velta::tx_fabric
