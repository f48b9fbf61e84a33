// The start-up configuration report.
#include <gtest/gtest.h>

#include "genesis/genesis_hash.hpp"
#include "netparams/network.hpp"
#include "genesis/startup_report.hpp"
#include "support.hpp"
#include "util/clock.hpp"

namespace velta::genesis {
namespace {

std::vector<std::string> report_lines(const test::CapturedLog& log) {
  std::vector<std::string> out;
  bool started = false;
  for (const auto& m : log.messages()) {
    started = started || m == "🚀 Node startup configuration:";
    if (started) out.push_back(m);
  }
  return out;
}

TEST(StartupReport, LogsTheLinesInOrder) {
  util::FakeWallClock clock;
  clock.set_unix_millis(1'700'000'123'456);
  util::ScopedWallClock scoped_clock(clock);
  test::CapturedLog log("info");
  log_startup_configuration(StartupReport{"abcdef0123456789", "e9da8508", 7, 600});
  EXPECT_EQ(report_lines(log), (std::vector<std::string>{
                                   "🚀 Node startup configuration:",
                                   "  • Protocol version: 7",
                                   "  • Genesis hash prefix: e9da8508",
                                   "  • Slot duration (ms): 600",
                                   "  • Cluster ID (first 8): abcdef01",
                                   "  • System time (unix s): 1700000123",
                               }));
}

TEST(StartupReport, ShowsAShortClusterIdWhole) {
  test::CapturedLog log("info");
  log_startup_configuration(StartupReport{"abc", "UNKNOWN", 7, 400});
  auto lines = report_lines(log);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[4], "  • Cluster ID (first 8): abc");
}

TEST(StartupReport, IsSilentAboveInfo) {
  test::CapturedLog log("warn");
  log_startup_configuration(make_startup_report(400));
  EXPECT_TRUE(report_lines(log).empty());
}

TEST(StartupReport, FillsTheNodeValues) {
  StartupReport r = make_startup_report(600);
  EXPECT_EQ(r.cluster_identifier, netparams::cluster_identifier_hex());
  EXPECT_EQ(r.protocol_version, 7);
  EXPECT_EQ(r.slot_duration_ms, 600u);
  // No test computes the process's runtime genesis hash, so it is not set here.
  ASSERT_FALSE(runtime_genesis_hash_if_set());
  EXPECT_EQ(r.genesis_hash_prefix, "UNKNOWN");
}

}  // namespace
}  // namespace velta::genesis
