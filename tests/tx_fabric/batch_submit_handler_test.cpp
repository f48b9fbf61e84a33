#include "tx_fabric/batch_submit_handler.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/testing.hpp"
#include "support.hpp"

namespace velta::tx_fabric {
namespace {

using namespace test;
using transaction::Transaction;

// Services over a private memo, with submissions answered by `answer` (empty: accepted).
struct BatchSubmitRig {
  std::function<std::string(const Transaction&)> answer = [](const Transaction&) { return std::string(); };
  std::vector<Transaction> submitted;
  std::vector<long> pauses;
  int in_flight = 0;
  int peak = 0;
  transaction::SigMemo memo;

  std::shared_ptr<const BatchSubmitServices> services() {
    BatchSubmitServices s;
    s.verify = [this](std::span<const Transaction> txs, std::uint64_t slot) {
      return verify_transaction_batch(txs, true, slot, memo);
    };
    s.current_slot = [] { return std::uint64_t{0}; };
    s.submit = [this](Transaction tx) -> runtime::Task<Status> {
      submitted.push_back(tx);
      peak = std::max(peak, ++in_flight);
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
      --in_flight;
      std::string refusal = answer(tx);
      if (refusal.empty()) co_return Status{};
      co_return Err(std::move(refusal));
    };
    s.pause = [this](std::chrono::milliseconds ms) -> runtime::Task<void> {
      pauses.push_back(static_cast<long>(ms.count()));
      co_return;
    };
    return std::make_shared<const BatchSubmitServices>(std::move(s));
  }

  SubmitReply run(std::vector<Transaction> txs) {
    auto reply = runtime::run_to_completion(handle_submit_batch(std::move(txs), services()));
    EXPECT_TRUE(reply) << reply.error();
    return *reply;
  }
};

TEST(BatchSubmit, ConcurrencySetting) {
  const struct {
    std::optional<std::string> text;
    std::size_t concurrency;
  } cases[] = {{std::nullopt, 256}, {"4", 16}, {"100000", 1024}, {"0", 16}, {"   ", 256},
               {"12x", 256},        {"-5", 256}, {"+300", 300}, {" 64 ", 64}};
  for (const auto& c : cases) EXPECT_EQ(batch_submit_concurrency(c.text), c.concurrency) << c.text.value_or("<unset>");
}

TEST(BatchSubmit, Replies) {
  {
    BatchSubmitRig rig;
    auto reply = rig.run({});
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, R"({"message":"Empty batch","status":"error"})");
  }
  {
    BatchSubmitRig rig;
    CapturedLog log("warn");
    auto reply = rig.run({forged_transfer(1), forged_transfer(2)});
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body,
              R"({"accepted":0,"invalid_signature":2,"message":"All transactions invalid","rejected":2,"status":"error","total":2})");
    EXPECT_TRUE(log.has("\u00e2\u009d\u0152 [BATCH_SUBMIT] All 2 transactions failed signature verification",
                        util::log::Level::warn));
    EXPECT_TRUE(rig.submitted.empty());
  }
  {
    BatchSubmitRig rig;
    std::vector<Transaction> txs;
    for (std::uint8_t i = 1; i <= 10; ++i) txs.push_back(i == 4 || i == 7 ? forged_transfer(i) : signed_transfer(i));
    CapturedLog log("info");
    auto reply = rig.run(txs);
    EXPECT_EQ(reply.status, 202);
    EXPECT_EQ(reply.body,
              R"({"accepted":8,"admission_rejected":0,"invalid_signature":2,"rejected":2,"status":"partial","total":10})");
    EXPECT_TRUE(log.contains("✅ [BATCH_SUBMIT] Processed batch: Accepted 8/10 (2 invalid sigs)"));
    for (const auto& tx : rig.submitted) EXPECT_EQ(tx.origin, transaction::TxOrigin::Local);
  }
  {
    BatchSubmitRig rig;
    rig.answer = [](const Transaction&) { return std::string("duplicate tx"); };
    auto reply = rig.run({signed_transfer(1), signed_transfer(2)});
    EXPECT_EQ(reply.status, 429);
    EXPECT_EQ(reply.body,
              R"({"accepted":0,"admission_rejected":2,"invalid_signature":0,"rejected":2,"status":"overloaded","total":2})");
    EXPECT_TRUE(rig.pauses.empty());
  }
  {
    BatchSubmitRig rig;
    auto reply = rig.run({signed_transfer(1), signed_transfer(2), signed_transfer(3)});
    EXPECT_EQ(reply.status, 202);
    EXPECT_EQ(reply.body,
              R"({"accepted":3,"admission_rejected":0,"invalid_signature":0,"rejected":0,"status":"success","total":3})");
    EXPECT_EQ(rig.peak, 3);
  }
}

TEST(BatchSubmit, RetriesOnlyTheCaseSensitiveOverloadTexts) {
  const struct {
    std::string refusal;
    std::size_t submissions;
    std::vector<long> pauses;
  } cases[] = {
      {"server overloaded - fabric full", 3, {5, 10, 15}},
      {"server overloaded - persistence queue full", 3, {5, 10, 15}},
      {"transaction x rejected: persistence acknowledgement timed out", 3, {5, 10, 15}},
      {"Overloaded", 1, {}},
      {"fee too low", 1, {}},
  };
  for (const auto& c : cases) {
    BatchSubmitRig rig;
    rig.answer = [&](const Transaction&) { return c.refusal; };
    auto reply = rig.run({signed_transfer(1)});
    EXPECT_EQ(reply.status, 429) << c.refusal;
    EXPECT_EQ(rig.submitted.size(), c.submissions) << c.refusal;
    EXPECT_EQ(rig.pauses, c.pauses) << c.refusal;
  }
}

}  // namespace
}  // namespace velta::tx_fabric
