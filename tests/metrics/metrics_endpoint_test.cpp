#include "metrics/metrics_endpoint.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "metrics/metrics.hpp"
#include "runtime/test_clock.hpp"
#include "runtime/test_support.hpp"
#include "runtime/testing.hpp"
#include "runtime/timer.hpp"

namespace velta::metrics {
namespace {

TEST(MetricsEndpoint, AnswersThePrometheusDocument) {
  const auto reply = metrics_endpoint_body();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.content_type, "text/plain; version=0.0.4");
  EXPECT_NE(reply.body.find("memory_rss_bytes"), std::string::npos);
}

TEST(MetricsTask, StoresTheResidentSetSizeAtItsFirstTick) {
  const auto rss = process_rss_bytes(::getpid());
  ASSERT_TRUE(rss);
  EXPECT_GT(*rss, 0u);
  EXPECT_FALSE(process_rss_bytes(-1));

  boost::asio::io_context ctx{1};
  auto clock = std::make_shared<runtime::TestClock>();
  runtime::use_test_clock(ctx, clock);
  metric_cells().memory_rss_bytes.store(0);
  runtime::test::spawn(ctx, [] { return metrics_task(::getpid(), std::chrono::seconds(5)); });
  // Once the task waits for its second tick, the first has been handled.
  auto second_tick_pending = [&]() -> runtime::Task<void> {
    while (clock->pending() < 1) co_await runtime::test::yield_now();
  };
  runtime::run_to_completion(ctx, second_tick_pending());
  EXPECT_GT(metric_cells().memory_rss_bytes.load(), 0u);
}

}  // namespace
}  // namespace velta::metrics
