#include "metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>

#include "util/throttle.hpp"

namespace velta::metrics {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(PrometheusText, GoldenDocument) {
  MetricCells cells;
  cells.fee_rejections_total.add(2);
  cells.fee_rejections(FeeRejectionReason::duplicate).add();
  cells.finalized_slot.store_max(42);
  cells.finalized_slot.store_max(40);  // never lowers
  cells.votes_received_total.add();
  cells.votes_received_total.add(2);
  cells.memory_rss_bytes.store(300ull * 1024 * 1024);
  cells.block_requests_in_flight.store(11);
  cells.adaptive_tx_cap_decreases_total.add(5);
  cells.consensus_round_duration_ms.buckets[0].add(1);
  cells.consensus_round_duration_ms.buckets[2].add(2);
  cells.consensus_round_duration_ms.count.add(3);
  cells.consensus_round_duration_ms.sum.add(70);
  cells.block_processing_time_ms.buckets[9].add(4);
  cells.block_processing_time_ms.count.add(4);
  cells.block_processing_time_ms.sum.add(2000);
  const std::atomic<std::uint64_t> throttled{9};

  const std::string expected = read_file(VELTA_SOURCE_DIR "/tests/metrics/prometheus_golden.txt");
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(render_prometheus_metrics(cells, 7, throttled), expected);
}

TEST(PrometheusText, HistogramCumulativeCountSaturates) {
  MetricCells cells;
  cells.mempool_batch_time_ms.buckets[0].store(std::numeric_limits<std::uint64_t>::max());
  cells.mempool_batch_time_ms.buckets[1].store(1);
  const std::atomic<std::uint64_t> throttled{0};
  const std::string text = render_prometheus_metrics(cells, 0, throttled);
  const std::string max = std::to_string(std::numeric_limits<std::uint64_t>::max());
  EXPECT_NE(text.find("mempool_batch_time_ms_bucket{le=\"10\"} " + max + "\n"), std::string::npos);
  EXPECT_NE(text.find("mempool_batch_time_ms_bucket{le=\"+Inf\"} " + max + "\n"), std::string::npos);
}

TEST(PrometheusText, UptimeCountsWholeSecondsFromFirstRead) {
  using namespace std::chrono_literals;
  std::chrono::steady_clock::time_point now{100s};
  StartInstant start([&] { return now; });
  now += 3s;  // the instant is taken on first use, not at construction
  EXPECT_EQ(start.elapsed_seconds(), 0u);
  now += 7900ms;
  EXPECT_EQ(start.elapsed_seconds(), 7u);
}

TEST(PrometheusText, ProcessDocumentReadsProcessCells) {
  metric_cells().handshake_failures_total.add();

  const std::string text = render_prometheus_metrics();
  EXPECT_TRUE(text.starts_with("# HELP node_uptime_seconds Uptime of the node in seconds\n"
                               "# TYPE node_uptime_seconds counter\nnode_uptime_seconds "));
  EXPECT_NE(text.find("\nhandshake_failures_total " +
                      std::to_string(metric_cells().handshake_failures_total.load()) + "\n"),
            std::string::npos);
  EXPECT_NE(text.find("\nthrottled_logs_suppressed_total " +
                      std::to_string(util::throttled_logs_suppressed_total()) + "\n"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("\nadaptive_tx_cap_decreases_total " +
                             std::to_string(metric_cells().adaptive_tx_cap_decreases_total.load()) +
                             "\n\n"));
}

}  // namespace
}  // namespace velta::metrics
