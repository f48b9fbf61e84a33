#include "network/quic_message_kinds_tx.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/testing.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_env.hpp"
#include "transaction/transaction_compact.hpp"

namespace velta::network::quic_tx_test {
namespace {

using transaction::Transaction;
using transaction::TxOrigin;
using util::log::Level;

Transaction tx_named(std::string sig) {
  Transaction tx;
  tx.from = "sender";
  tx.to = "recipient";
  tx.amount = 1;
  tx.signature = std::move(sig);
  return tx;
}

Bytes frame_of(std::string_view prefix, const std::vector<Transaction>& list) {
  Bytes out(prefix.begin(), prefix.end());
  auto body = transaction::encode_transaction_list(list);
  out.insert(out.end(), body->begin(), body->end());
  return out;
}

struct BatchCall {
  std::vector<Transaction> txs;
  std::size_t max_batch;
  std::size_t workers;
  TxOrigin origin;
};

// Recording fakes; a transaction signed "bad" fails the signature check.
struct Fakes {
  bool fabric = true;
  bool validator = true;
  Result<BatchAdmissionCounts> batch_answer = BatchAdmissionCounts{2, 1, 0, 0};
  Result<Transaction, ForwardedTxFault> forwarded = tx_named("good");
  Status submit_answer;
  Status route_answer;
  bool verify_throws = false;
  std::vector<BatchCall> batches;
  std::vector<Transaction> submitted;

  QuicTxServices services() {
    QuicTxServices s;
    s.fabric_ready = [this] { return fabric; };
    s.forwarded_transaction = [this](ByteView) { return forwarded; };
    s.verify_signature = [this](const Transaction& tx) -> Status {
      if (verify_throws) throw std::runtime_error("verifier broke");
      if (tx.signature == "bad") return Err(std::string("Invalid signature"));
      return {};
    };
    s.submit_transaction = [this](Transaction tx) -> runtime::Task<Status> {
      submitted.push_back(std::move(tx));
      co_return submit_answer;
    };
    s.submit_transaction_batch = [this](std::vector<Transaction> txs, std::size_t max_batch, std::size_t workers,
                                        TxOrigin origin) -> runtime::Task<Result<BatchAdmissionCounts>> {
      batches.push_back({std::move(txs), max_batch, workers, origin});
      co_return batch_answer;
    };
    s.route_transaction = [this](Transaction) -> runtime::Task<Status> { co_return route_answer; };
    s.is_consensus_validator = [this](const std::string&) -> runtime::Task<bool> { co_return validator; };
    return s;
  }
};

const std::vector<Transaction> kTwo = {tx_named("a"), tx_named("b")};

TEST(QuicTxKindsTest, BatchRequestIsAcknowledgedWithTheAdmissionCounts) {
  test_support::ScopedEnv env("VELTA_QUIC_BATCH_ADMISSION_CONCURRENCY", "+8");
  Fakes fakes;
  auto services = fakes.services();
  auto ack = runtime::run_to_completion(answer_transaction_batch(services, "peer", frame_of("BTX1", kTwo)));
  EXPECT_EQ(ack, encode_batch_ack({2, 1, 0, 0}));
  ASSERT_EQ(fakes.batches.size(), 1u);
  EXPECT_EQ(fakes.batches[0].txs, kTwo);
  EXPECT_EQ(fakes.batches[0].max_batch, 2048u);
  EXPECT_EQ(fakes.batches[0].workers, 8u);
  EXPECT_EQ(fakes.batches[0].origin, TxOrigin::Local);
}

TEST(QuicTxKindsTest, RefusedBatchRequestIsAcknowledgedAsOneRejected) {
  struct Case {
    const char* name;
    Bytes frame;
    Result<BatchAdmissionCounts> answer;
    std::string warning;
  };
  const Case cases[] = {
      {"empty batch", frame_of("BTX1", {}), BatchAdmissionCounts{},
       "[QUIC BTX1] rejected transaction batch from peer: transaction batch size must be in 1..=2048"},
      {"admission error", frame_of("BTX1", kTwo), Err(std::string("server overloaded - persistence queue full")),
       "[QUIC BTX1] rejected transaction batch from peer: server overloaded - persistence queue full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::CapturedLog log;
    Fakes fakes;
    fakes.batch_answer = c.answer;
    auto services = fakes.services();
    auto ack = runtime::run_to_completion(answer_transaction_batch(services, "peer", c.frame));
    EXPECT_EQ(ack, encode_batch_ack(kBatchRefused));
    EXPECT_TRUE(log.has(c.warning, Level::warn));
  }
}

TEST(QuicTxKindsTest, ForwardedBatchNeedsAConsensusValidator) {
  test_support::CapturedLog log;
  Fakes fakes;
  fakes.validator = false;
  auto services = fakes.services();
  runtime::run_to_completion(handle_forwarded_batch(services, "outsider", Bytes{'x'}));
  EXPECT_TRUE(log.has("[QUIC FBT1] rejected forwarded batch from non-validator outsider", Level::warn));
  EXPECT_FALSE(log.contains("invalid batch"));
  EXPECT_TRUE(fakes.batches.empty());
}

TEST(QuicTxKindsTest, ForwardedBatchFromAValidator) {
  test_support::CapturedLog log;
  Fakes fakes;
  fakes.batch_answer = Err(std::string("batch admission worker failed: gone"));
  auto services = fakes.services();
  runtime::run_to_completion(handle_forwarded_batch(services, "val", frame_of("BTX1", kTwo)));
  EXPECT_TRUE(log.has("[QUIC FBT1] invalid batch from val: missing FBT1 forwarded-batch prefix", Level::warn));
  EXPECT_TRUE(fakes.batches.empty());

  runtime::run_to_completion(handle_forwarded_batch(services, "val", frame_of("FBT1", kTwo)));
  ASSERT_EQ(fakes.batches.size(), 1u);
  EXPECT_EQ(fakes.batches[0].txs, kTwo);
  EXPECT_EQ(fakes.batches[0].max_batch, 2048u);
  EXPECT_EQ(fakes.batches[0].workers, 256u);
  EXPECT_EQ(fakes.batches[0].origin, TxOrigin::Network);
  EXPECT_TRUE(log.has("[QUIC FBT1] batch admission from val failed: batch admission worker failed: gone", Level::debug));
}

TEST(QuicTxKindsTest, ForwardedTransactionReachesAdmissionOnlyWithAValidSignature) {
  struct Case {
    const char* name;
    bool fabric;
    Result<Transaction, ForwardedTxFault> forwarded;
    bool verify_throws;
    Status submit_answer;
    bool submitted;
    std::vector<std::string> traces;
  };
  const Case cases[] = {
      {"no fabric", false, tx_named("good"), false, {}, false, {}},
      {"record does not decode", true, Err(ForwardedTxFault::Record), false, {}, false,
       {"[LEADER_FWD] Failed to deserialize FWTX from 12345678"}},
      {"transaction bytes do not decode", true, Err(ForwardedTxFault::TxData), false, {}, false,
       {"[LEADER_FWD] Received forwarded TX via QUIC from 12345678",
        "[LEADER_FWD] Failed to deserialize binary/legacy tx_data from 12345678"}},
      {"bad signature", true, tx_named("bad"), false, {}, false,
       {"[LEADER_FWD] Canonical ingress rejected forwarded TX: Invalid signature"}},
      {"checker throws", true, tx_named("good"), true, {}, false,
       {"[LEADER_FWD] Canonical ingress rejected forwarded TX: Task panic: verifier broke"}},
      {"admission refuses", true, tx_named("good"), false, Err(std::string("Transfer amount must be greater than zero")),
       true, {"[LEADER_FWD] Canonical ingress rejected forwarded TX: Transfer amount must be greater than zero"}},
      {"admitted", true, tx_named("good"), false, {}, true, {"[LEADER_FWD] Received forwarded TX via QUIC from 12345678"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::CapturedLog log;
    Fakes fakes;
    fakes.fabric = c.fabric;
    fakes.forwarded = c.forwarded;
    fakes.verify_throws = c.verify_throws;
    fakes.submit_answer = c.submit_answer;
    auto services = fakes.services();
    runtime::run_to_completion(handle_forwarded_transaction(services, "123456789abc", Bytes{'F', 'W', 'T', 'X', 0}));
    EXPECT_EQ(fakes.submitted.size(), c.submitted ? 1u : 0u);
    for (const auto& line : c.traces) EXPECT_TRUE(log.has(line, Level::trace)) << line;
    if (c.traces.empty()) {
      EXPECT_TRUE(log.lines().empty());
    }
  }
}

TEST(QuicTxKindsTest, UniStreamTxRefusalsAreSortedByDuplicateWords) {
  struct Case {
    const char* refusal;
    Level level;
  };
  for (const Case& c : {Case{"tx already exists", Level::debug}, Case{"Duplicated tx", Level::debug},
                        Case{"duplicate signature", Level::debug}, Case{"DUPLICATE", Level::warn},
                        Case{"fee too low", Level::warn}}) {
    SCOPED_TRACE(c.refusal);
    test_support::CapturedLog log;
    Fakes fakes;
    fakes.route_answer = Err(std::string(c.refusal));
    auto services = fakes.services();
    runtime::run_to_completion(handle_uni_stream_tx(services, tx_named("a")));
    const std::string line = c.level == Level::debug ? std::string("♻️ [UniStream] Ignored duplicate tx: ") + c.refusal
                                                     : std::string("❌ uni-stream tx processing failed: ") + c.refusal;
    EXPECT_TRUE(log.has(line, c.level));
  }
}

}  // namespace
}  // namespace velta::network::quic_tx_test
