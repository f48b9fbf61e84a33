#include "tx_fabric/pipeline.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "ingress_rig.hpp"
#include "runtime/timer.hpp"

namespace velta::tx_fabric {
namespace {

using namespace test;
using blockchain::BlockchainErrorKind;

using PipelineResult = Result<void, blockchain::BlockchainError>;

// Pipeline services whose rule check passes and whose ingress refuses `refusals` times.
struct PipelineRig {
  explicit PipelineRig(int refusals) {
    runtime::use_test_clock(ctx, clock);
    auto s = process_pipeline_services();
    s.ingress = [] { return std::shared_ptr<RuridaZeze>(); };
    s.validate_transaction = [this](transaction::Transaction) -> runtime::Task<Status> {
      ++validated;
      co_return Status{};
    };
    s.submit = [this, refusals](transaction::Transaction tx) -> runtime::Task<AdmissionResult<transaction::Transaction>> {
      attempts.push_back(runtime::now(co_await boost::asio::this_coro::executor));
      if (static_cast<int>(attempts.size()) <= refusals) {
        co_return Err(AdmissionError::rejected("refusal " + std::to_string(attempts.size())));
      }
      co_return tx;
    };
    services = std::make_shared<PipelineServices>(std::move(s));
  }

  // Runs `task`, moving the clock on in 100 ms steps until it ends.
  PipelineResult run(runtime::Task<PipelineResult> task) {
    std::optional<PipelineResult> out;
    runtime::TaskGroup group(ctx.get_executor(), 1);
    EXPECT_TRUE(group.try_spawn([](runtime::Task<PipelineResult> t, auto& o) -> runtime::Task<void> {
      o = co_await std::move(t);
    }(std::move(task), out)));
    ctx.poll();
    for (int i = 0; i < 10 && !out; ++i) {
      runtime::run_to_completion(ctx, clock->advance(std::chrono::milliseconds(100)));
      ctx.poll();
    }
    return std::move(*out);
  }

  std::shared_ptr<runtime::TestClock> clock = std::make_shared<runtime::TestClock>();
  boost::asio::io_context ctx;
  int validated = 0;
  std::vector<runtime::Clock::time_point> attempts;
  std::shared_ptr<const PipelineServices> services;
};

TEST(Pipeline, TheSignatureIsCheckedFirst) {
  PipelineRig rig(0);
  auto tx = signed_transfer(1);
  tx.amount = 2;  // no longer what was signed
  CapturedLog log;
  auto r = rig.run(submit_to_pipeline(tx, "TX_BG", rig.services));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), BlockchainErrorKind::Signature);
  EXPECT_EQ(rig.validated, 0);
  EXPECT_TRUE(rig.attempts.empty());
  EXPECT_TRUE(log.has("[TX_BG:" + transaction::canonical_tx_hash(tx) + "] - ❌ Signature validation failed: ",
                      util::log::Level::error));
}

TEST(Pipeline, TwoRefusalsThenSuccessPauseTwice) {
  PipelineRig rig(2);
  CapturedLog log;
  auto r = rig.run(submit_to_pipeline(signed_transfer(1), "TX_BG", rig.services));
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(rig.attempts.size(), 3u);
  EXPECT_EQ(rig.attempts[2] - rig.attempts[0], std::chrono::milliseconds(200));
  EXPECT_TRUE(log.has("⚠️ Pipeline insertion failed (attempt 1): refusal 1", util::log::Level::warn));
  EXPECT_TRUE(log.has("⚠️ Pipeline insertion failed (attempt 2): refusal 2", util::log::Level::warn));
  EXPECT_EQ(log.count("Pipeline insertion failed"), 2u);
}

TEST(Pipeline, ThreeRefusalsAnswerPipelineWithoutAThirdPause) {
  PipelineRig rig(3);
  CapturedLog log;
  auto r = rig.run(submit_to_pipeline(signed_transfer(1), "TX_BG", rig.services));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), BlockchainErrorKind::Pipeline);
  EXPECT_EQ(r.error().text(), "Failed to submit to pipeline: refusal 3");
  ASSERT_EQ(rig.attempts.size(), 3u);
  EXPECT_EQ(rig.attempts[2] - rig.attempts[0], std::chrono::milliseconds(200));
  EXPECT_TRUE(log.has("❌ Failed to submit to pipeline after 3 attempts: refusal 3", util::log::Level::error));
  EXPECT_EQ(rig.clock->pending(), 0u);  // no timer left behind
}

TEST(Pipeline, RefusalsBeforeIngress) {
  struct Case {
    const char* name;
    std::function<void(PipelineServices&)> setup;
    BlockchainErrorKind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"the full rule check", [](PipelineServices& s) {
         s.validate_transaction = [](transaction::Transaction) -> runtime::Task<Status> {
           co_return Err("💸 insufficient balance: have 0, need 5001");
         };
       },
       BlockchainErrorKind::Database, "💸 insufficient balance: have 0, need 5001"},
      {"sanctions", [](PipelineServices& s) {
         s.screen_recipient = [](const std::string&, const std::string&) {
           return std::optional<std::string>("Recipient blocked by sanctions: list");
         };
       },
       BlockchainErrorKind::InvalidTransaction, "Compliance rejection: Recipient blocked by sanctions: list"},
      {"custody", [](PipelineServices& s) {
         s.check_signing_policy = [](const std::string&, const std::string&, u128) {
           return std::vector<std::pair<std::string, std::string>>{{"limit", "too much"}, {"window", "closed"}};
         };
       },
       BlockchainErrorKind::InvalidTransaction, "Custody policy violation: limit: too much; window: closed"},
  };
  for (const auto& c : cases) {
    PipelineRig rig(0);
    auto s = *rig.services;
    c.setup(s);
    rig.services = std::make_shared<PipelineServices>(std::move(s));
    auto r = rig.run(submit_to_pipeline(signed_transfer(1), "TX_BG", rig.services));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.error().text(), c.text) << c.name;
    EXPECT_TRUE(rig.attempts.empty()) << c.name;
  }
}

TEST(Pipeline, DuplicateProbeAndRouting) {
  IngressRig ingress;
  ingress.answer_stores_ok();
  ingress.start();
  PipelineRig rig(0);
  auto s = *rig.services;
  s.ingress = [in = ingress.ingress] { return in; };
  rig.services = std::make_shared<PipelineServices>(std::move(s));
  auto tx = signed_transfer(1);
  ingress.fabric->dedup.dedup_mark(tx.tx_hash);
  auto dup = rig.run(submit_to_pipeline(tx, "TX_BG", rig.services));
  EXPECT_EQ(dup.error().text(), "Duplicate transaction in pipeline");
  EXPECT_TRUE(rig.attempts.empty());

  auto heavy = signed_transfer(2);
  heavy.compute_units = 4'000'001;
  const int validated_before = rig.validated;
  CapturedLog log;
  auto limited = rig.run(route_transaction(heavy, rig.services));
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().kind(), BlockchainErrorKind::InvalidTransaction);
  EXPECT_NE(limited.error().text().find("declared compute_units 4000001 exceeds per-transaction maximum"),
            std::string::npos);
  EXPECT_TRUE(log.has("⛔ [STRICT ADMISSION] Rejected tx " + heavy.signature, util::log::Level::warn));
  EXPECT_EQ(rig.validated, validated_before);  // never reached the pipeline

  auto routed = rig.run(route_transaction(signed_transfer(3), rig.services));
  EXPECT_TRUE(routed);
  EXPECT_TRUE(log.contains("🚀 [TX_PROCESS] Routing incoming tx"));
}

TEST(Pipeline, TakeBlockTransactions) {
  CapturedLog log;
  EXPECT_TRUE(take_block_transactions(nullptr, 5).empty());
  EXPECT_TRUE(log.contains("RuridaZeze not initialized"));
  IngressRig rig;
  rig.start();
  EXPECT_TRUE(take_block_transactions(rig.ingress.get(), 0).empty());
  EXPECT_FALSE(log.contains("Drained"));
}

}  // namespace
}  // namespace velta::tx_fabric
