#include "tx_fabric/http_tx_relay.hpp"

#include <gtest/gtest.h>

#include "metrics/metrics.hpp"
#include "runtime/test_clock.hpp"
#include "runtime/testing.hpp"
#include "support.hpp"
#include "transaction/transaction_compact.hpp"

namespace velta::tx_fabric {
namespace {

using transaction::Transaction;

TEST(HttpTxRelaySettings, NumericSettings) {
  const struct {
    std::optional<std::string> text;
    std::size_t fallback, min, max, value;
  } cases[] = {
      {"abc", 10, 1, 1000, 10},     {"-5", 10, 1, 1000, 10},  {"+20", 10, 1, 1000, 20},
      {" 20 ", 10, 1, 1000, 20},    {"5000", 10, 1, 1000, 1000}, {"0", 256, 1, 8192, 1},
      {"10", 16384, 256, 262144, 256}, {std::nullopt, 8, 1, 64, 8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relay_setting(c.text, c.fallback, c.min, c.max), c.value) << c.text.value_or("<unset>");
  }
  EXPECT_EQ(http_tx_relay_fallback_delay("50").count(), 100);
  EXPECT_EQ(http_tx_relay_fallback_delay("99999").count(), 30'000);
  EXPECT_EQ(http_tx_relay_fallback_delay(std::nullopt).count(), 2'000);
}

TEST(HttpTxRelay, BinaryBatchIsTheCountThenTheCompactTransactions) {
  const std::vector<Transaction> one = {test::signed_transfer(1)};
  auto body = encode_relay_batch(one);
  ASSERT_TRUE(body);
  const Bytes head(body->begin(), body->begin() + 8);
  EXPECT_EQ(head, (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(body->size(), 8 + transaction::encode_transaction_record(one[0])->size());
}

TEST(HttpTxRelay, WithoutPeersNothingIsQueued) {
  boost::asio::io_context ctx;
  const auto before = metrics::metric_cells().http_tx_relay_queue_full_total.load();
  HttpTxRelay relay(ctx.get_executor(), HttpTxRelaySettings{});
  EXPECT_FALSE(relay.enqueue(test::signed_transfer(1)));
  EXPECT_EQ(metrics::metric_cells().http_tx_relay_queue_full_total.load(), before);
  EXPECT_EQ(ctx.poll(), 0u);  // no worker was started
}

TEST(HttpTxRelay, ThreeHundredLeaveAsAFullBatchAndTheRestAfterTheFlushTime) {
  boost::asio::io_context ctx;
  auto clock = std::make_shared<runtime::TestClock>();
  runtime::use_test_clock(ctx, clock);
  std::vector<std::size_t> sizes;
  RelayFlush flush = [&](std::vector<std::string>, std::shared_ptr<const std::vector<Transaction>> batch)
      -> runtime::Task<void> {
    sizes.push_back(batch->size());
    co_return;
  };
  HttpTxRelaySettings settings;
  settings.peers = {"http://a:1"};
  HttpTxRelay relay(ctx.get_executor(), settings, flush);
  const Transaction tx = test::signed_transfer(1);
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(relay.enqueue(tx));
  ctx.poll();
  EXPECT_EQ(sizes, (std::vector<std::size_t>{256}));
  runtime::run_to_completion(ctx, clock->advance(std::chrono::milliseconds(9)));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{256}));
  runtime::run_to_completion(ctx, clock->advance(std::chrono::milliseconds(1)));
  ctx.poll();
  EXPECT_EQ(sizes, (std::vector<std::size_t>{256, 44}));
  runtime::run_to_completion(ctx, relay.stop());
}

}  // namespace
}  // namespace velta::tx_fabric
