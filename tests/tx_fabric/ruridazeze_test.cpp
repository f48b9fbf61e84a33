#include "tx_fabric/ruridazeze.hpp"

#include <gtest/gtest.h>

#include "ingress_rig.hpp"
#include "testing/scoped_env.hpp"
#include "tx_fabric/submit_handler.hpp"

namespace velta::tx_fabric {
namespace {

using namespace test;
using transaction::TxOrigin;

std::string rejected_text(const transaction::Transaction& tx, std::string_view reason) {
  return "transaction " + tx.signature + " rejected: " + std::string(reason);
}

TEST(IngressSubmit, AFullWriterQueueRefusesAtOnceAndLeavesTheFabricUntouched) {
  IngressRig rig(1);
  rig.start();
  ASSERT_TRUE(rig.sender->try_send(storage::RemoveUnconfirmedTx{"filler"}));
  auto r = rig.submit(signed_transfer(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "server overloaded - persistence queue full");
  EXPECT_EQ(r.error().kind, AdmissionError::Kind::Overloaded);
  EXPECT_EQ(fabric_pending_total(*rig.fabric), 0u);
  EXPECT_EQ(rig.fabric->counters.total_submitted.load(), 0u);
  EXPECT_EQ(rig.fabric->in_flight.size(), 0u);
  EXPECT_EQ(rig.sender->reserved_permits(), 0u);

  rig.writer_present = false;
  EXPECT_EQ(rig.submit(signed_transfer(1)).error().text, "internal error - persistence not initialized");
  rig.writer_present = true;
  { auto gone = std::move(*rig.receiver); }
  EXPECT_EQ(rig.submit(signed_transfer(1)).error().text, "internal error - persistence unavailable");
}

TEST(IngressSubmit, GatesBeforeTheFabric) {
  IngressRig rig;
  rig.start();
  auto zero = signed_transfer(1, 0);
  EXPECT_EQ(rig.submit(zero).error().text, "Transfer amount must be greater than zero");
  auto stake = plain_tx("staker", 0, 25'000, transaction::TransactionType::StakeUndelegate);
  stake.last_valid_slot = kAnchorSlot + 10;
  // A zero-amount non-transfer passes the gate and reaches the fabric.
  auto staked = rig.submit(stake);
  ASSERT_FALSE(staked);
  EXPECT_NE(staked.error().text, "Transfer amount must be greater than zero");
  EXPECT_EQ(rig.fabric->counters.total_submitted.load(), 1u);

  rig.services.disk_read_only = [] { return true; };
  rig.start();
  EXPECT_EQ(rig.submit(signed_transfer(1)).error().text,
            "Node is in read-only mode (disk pressure ≥ Emergency). Free disk space, then retry.");
  EXPECT_EQ(rig.sender->reserved_permits(), 0u);
  EXPECT_EQ(rig.fabric->in_flight.size(), 0u);
}

// Shutdown closes intake: an admission already waiting for its store finishes, anything later
// is refused before it takes a permit or a fabric place.
TEST(IngressSubmit, ClosedIntakeRefusesNewSubmissionsAndLetsOneInProgressFinish) {
  IngressRig rig;
  rig.start();
  auto before = signed_transfer(1);
  auto store = rig.start_submit(before);
  ASSERT_TRUE(store);
  rig.ingress->close_intake();
  EXPECT_TRUE(rig.ingress->intake_closed());

  auto after = rig.submit(signed_transfer(2));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text, kIntakeClosedReason);
  EXPECT_EQ(after.error().kind, AdmissionError::Kind::IntakeClosed);
  EXPECT_EQ(rig.sender->reserved_permits(), 0u);
  EXPECT_EQ(rig.fabric->counters.total_submitted.load(), 1u);

  std::get<storage::StoreUnconfirmedTxAck>(*store).ack.send_ok();
  rig.ctx.poll();
  ASSERT_TRUE(rig.submitted && *rig.submitted);
  EXPECT_EQ((*rig.submitted)->signature, before.signature);
  EXPECT_EQ(fabric_pending_total(*rig.fabric), 1u);
}

TEST(IngressSubmit, AcknowledgedStoreAdmitsAndASecondSubmissionIsADuplicate) {
  IngressRig rig;
  rig.answer_stores_ok();
  rig.start();
  auto tx = signed_transfer(1);
  tx.tx_hash = "not-the-hash";
  CapturedLog log;
  auto r = rig.submit(tx);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->tx_hash, transaction::canonical_tx_hash(tx));
  EXPECT_EQ(fabric_pending_total(*rig.fabric), 1u);
  EXPECT_EQ(rig.fabric->in_flight.size(), 0u);  // admitted
  EXPECT_EQ(rig.fabric->ingress_generation.load(), 1u);
  EXPECT_EQ(last_pipeline_size(), 1u);
  EXPECT_TRUE(log.has("[RuridaZeze] Fee info: offered=5000, dynamic_min=5000 (dynamic=5000 + legacy=0)",
                      util::log::Level::debug));

  EXPECT_EQ(rig.submit(tx).error().text, "duplicate tx");
  EXPECT_TRUE(log.has("[TX_INGRESS] duplicate ignored sig=", util::log::Level::debug));
  EXPECT_FALSE(log.contains("SUBMIT FAILED"));
  EXPECT_EQ(rig.sender->reserved_permits(), 0u);

  CapturedLog quiet("info");  // the fee breakdown only exists for its debug line
  ASSERT_TRUE(rig.submit(signed_transfer(2)));
  EXPECT_FALSE(quiet.contains("Fee info"));
}

TEST(IngressSubmit, AMissingAcknowledgementTimesOutAfterFiveSecondsAndRollsBack) {
  IngressRig rig;
  rig.start();
  auto tx = signed_transfer(1);
  auto store = rig.start_submit(tx);
  auto& out = rig.submitted;
  ASSERT_TRUE(store);
  ASSERT_TRUE(std::holds_alternative<storage::StoreUnconfirmedTxAck>(*store));  // held, never answered
  EXPECT_EQ(fabric_pending_total(*rig.fabric), 1u);
  EXPECT_EQ(rig.fabric->in_flight.size(), 1u);
  EXPECT_EQ(rig.sender->reserved_permits(), 0u);  // spent by the store

  runtime::run_to_completion(rig.ctx, rig.clock->advance(std::chrono::milliseconds(4'999)));
  EXPECT_FALSE(out);
  runtime::run_to_completion(rig.ctx, rig.clock->advance(std::chrono::milliseconds(1)));
  rig.ctx.poll();
  ASSERT_TRUE(out);
  ASSERT_FALSE(*out);
  EXPECT_EQ(out->error().text, rejected_text(tx, "persistence acknowledgement timed out"));
  EXPECT_EQ(out->error().kind, AdmissionError::Kind::Overloaded);
  EXPECT_EQ(classify_reject(out->error().kind).status, 429);
  EXPECT_EQ(fabric_pending_total(*rig.fabric), 0u);
  EXPECT_EQ(rig.fabric->in_flight.size(), 0u);
  EXPECT_EQ(rig.fabric->receipts.receipt_get(tx.tx_hash)->reason, "persistence failed");
  auto removal = rig.receiver->try_recv();
  ASSERT_TRUE(removal);
  EXPECT_EQ(std::get<storage::RemoveUnconfirmedTx>(*removal).tx_id, transaction::canonical_tx_hash(tx));

  // The claim and the duplicate mark went with the entry: a retry is admitted again.
  rig.answer_stores_ok();
  ASSERT_TRUE(rig.submit(tx));
  EXPECT_EQ(fabric_pending_total(*rig.fabric), 1u);
}

TEST(IngressSubmit, WriteFailuresRollBackWithTheirReason) {
  struct Case {
    const char* name;
    std::function<void(storage::WriteAck&)> answer;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"write failed", [](storage::WriteAck& a) { a.send_error("disk full"); }, "persistence write failed: disk full"},
      {"dropped", [](storage::WriteAck& a) { storage::WriteAck gone = std::move(a); },
       "persistence acknowledgement channel closed"},
      // A store error naming a load word is still a refusal of the write, not an overload.
      {"write failed, capacity in its text", [](storage::WriteAck& a) { a.send_error("duplicate at capacity"); },
       "persistence write failed: duplicate at capacity"},
  };
  for (const auto& c : cases) {
    IngressRig rig;
    rig.start();
    auto tx = signed_transfer(1);
    auto store = rig.start_submit(tx);
    auto& out = rig.submitted;
    ASSERT_TRUE(store) << c.name;
    c.answer(std::get<storage::StoreUnconfirmedTxAck>(*store).ack);
    rig.ctx.poll();
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(out->error().text, rejected_text(tx, c.reason)) << c.name;
    EXPECT_EQ(out->error().kind, AdmissionError::Kind::Rejected) << c.name;
    EXPECT_EQ(fabric_pending_total(*rig.fabric), 0u) << c.name;
    EXPECT_EQ(rig.fabric->in_flight.size(), 0u) << c.name;
    EXPECT_EQ(rig.sender->reserved_permits(), 0u) << c.name;
  }
}

TEST(IngressSubmit, ACancelledCallerStillFinishesPersistenceOrRollsBack) {
  for (const bool ok : {true, false}) {
    IngressRig rig;
    rig.start();
    auto tx = signed_transfer(1);
    auto store = rig.start_submit(tx);
    ASSERT_TRUE(store);
    rig.submissions.cancel_all();  // the HTTP client went away
    rig.ctx.poll();
    EXPECT_EQ(fabric_pending_total(*rig.fabric), 1u);
    auto& ack = std::get<storage::StoreUnconfirmedTxAck>(*store).ack;
    if (ok) {
      ack.send_ok();
    } else {
      ack.send_error("io");
    }
    rig.ctx.poll();
    ASSERT_TRUE(rig.submitted) << ok;
    EXPECT_EQ(rig.submitted->has_value(), ok);
    EXPECT_EQ(fabric_pending_total(*rig.fabric), ok ? 1u : 0u);
    EXPECT_EQ(rig.fabric->in_flight.size(), 0u);
    EXPECT_EQ(rig.sender->reserved_permits(), 0u);
  }
}

TEST(IngressSubmit, TheNativePathNeverTouchesTheWriterNorAdmits) {
  IngressRig rig;
  rig.writer_present = false;
  rig.start();
  auto tx = signed_transfer(1);
  EXPECT_EQ(rig.submit(tx, SubmitOptions{false, true, std::nullopt}).error().text,
            "internal error - missing native batch admission context");
  EXPECT_EQ(rig.fabric->in_flight.size(), 0u);
  tx.tx_hash = "batch-given-hash";
  auto r = rig.submit(tx, SubmitOptions{false, true, BatchAnchor{kAnchorSlot, 7}});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->tx_hash, "batch-given-hash");  // its own copy keeps the given hash
  EXPECT_TRUE(rig.fabric->receipts.receipt_get(transaction::canonical_tx_hash(tx)).has_value());
  EXPECT_TRUE(rig.fabric->in_flight.contains("batch-given-hash"));  // admission is the batch's
  EXPECT_EQ(rig.fabric->ingress_generation.load(), 0u);
  EXPECT_FALSE(rig.receiver->try_recv());
  EXPECT_TRUE(rig.gossiped.empty());
}

TEST(IngressDrain, TakesReadyEntriesForTheCurrentSlot) {
  IngressRig rig;
  rig.answer_stores_ok();
  rig.start();
  EXPECT_TRUE(rig.ingress->drain_ready_transactions(0).empty());
  ASSERT_TRUE(rig.submit(signed_transfer(1)));
  rig.fabric->last_submit_us.store(0);  // the visibility settle window has passed
  auto drained = rig.ingress->drain_ready_transactions(10);
  ASSERT_EQ(drained.size(), 1u);
  EXPECT_EQ(fabric_pending_total(*rig.fabric), 0u);
}

}  // namespace
}  // namespace velta::tx_fabric
