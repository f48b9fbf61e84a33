#include "blockchain/store/block_requests.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "metrics/metrics.hpp"
#include "util/clock.hpp"

namespace velta::blockchain::block_requests_test {
namespace {

std::uint64_t in_flight_gauge() { return metrics::metric_cells().block_requests_in_flight.load(); }

TEST(BlockRequestsTest, InFlightMarksAndTheirGauge) {
  util::FakeMonotonicClock clock;
  util::ScopedMonotonicClock use_clock(clock);
  clear_block_request_marks_for_testing();
  EXPECT_EQ(in_flight_gauge(), 0u);

  mark_block_requested("a");
  mark_block_requested("b");
  EXPECT_EQ(block_requests_in_flight(), 2u);
  EXPECT_EQ(in_flight_gauge(), 2u);
  EXPECT_FALSE(should_request_block("a"));

  // A response clears the in-flight mark; the request mark still holds for 2 s.
  clear_block_in_flight("a");
  clear_block_in_flight("unknown");
  EXPECT_EQ(in_flight_gauge(), 1u);
  EXPECT_FALSE(should_request_block("a"));
  clock.advance(std::chrono::seconds(2));
  EXPECT_TRUE(should_request_block("a"));
  // A stale in-flight mark is dropped when asked about.
  EXPECT_TRUE(should_request_block("b"));
  EXPECT_EQ(block_requests_in_flight(), 0u);
  EXPECT_EQ(in_flight_gauge(), 0u);
  clear_block_request_marks_for_testing();
}

}  // namespace
}  // namespace velta::blockchain::block_requests_test
