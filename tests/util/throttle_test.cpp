#include "testing/captured_log.hpp"
#include "testing/scoped_env.hpp"
#include "util/throttle.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <vector>

namespace velta::util {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

struct FakeClock {
  steady_clock::time_point now{1h};
  ThrottleClock fn() {
    return [this] { return now; };
  }
};

// Calls the site once and returns the suffix it was given, or nullopt when held back.
std::optional<std::string> occur(ThrottleRegistry& registry, std::string_view key,
                                 std::chrono::nanoseconds window) {
  std::optional<std::string> written;
  registry.throttled_log(key, window, [&](std::string_view suffix) { written = std::string(suffix); });
  return written;
}

TEST(Throttle, SuffixForms) {
  EXPECT_EQ(suppressed_suffix(0), "");
  EXPECT_EQ(suppressed_suffix(12), " (suppressed 12)");
}

TEST(Throttle, HoldsBackInsideWindowAndReportsTheCount) {
  FakeClock clock;
  ThrottleRegistry registry(clock.fn());
  EXPECT_EQ(occur(registry, "proposal_gossip", 2s), "");  // first occurrence, empty suffix
  for (int i = 0; i < 9; ++i) {
    clock.now += 100ms;
    EXPECT_EQ(occur(registry, "proposal_gossip", 2s), std::nullopt);
  }
  EXPECT_EQ(registry.suppressed_total(), 0u);  // counted when the next line is written
  clock.now += 1100ms;                         // exactly one window after the first line
  EXPECT_EQ(occur(registry, "proposal_gossip", 2s), " (suppressed 9)");
  EXPECT_EQ(registry.suppressed_total(), 9u);
  EXPECT_EQ(occur(registry, "proposal_gossip", 2s), std::nullopt);  // a new window began
}

TEST(Throttle, WindowComparedAtFullPrecision) {
  FakeClock clock;
  ThrottleRegistry registry(clock.fn());
  const auto first = clock.now;
  EXPECT_EQ(occur(registry, "consensus_fanout_filter", 15s), "");
  for (int i = 0; i < 99; ++i) EXPECT_EQ(occur(registry, "consensus_fanout_filter", 15s), std::nullopt);
  clock.now = first + 15s - 1ns;
  EXPECT_EQ(occur(registry, "consensus_fanout_filter", 15s), std::nullopt);
  clock.now = first + 15s;
  EXPECT_EQ(occur(registry, "consensus_fanout_filter", 15s), " (suppressed 100)");
  EXPECT_EQ(registry.suppressed_total(), 100u);
}

TEST(Throttle, KeysDoNotShareWindows) {
  FakeClock clock;
  ThrottleRegistry registry(clock.fn());
  EXPECT_EQ(occur(registry, "a", 10s), "");
  EXPECT_EQ(occur(registry, "b", 10s), "");
  EXPECT_EQ(occur(registry, "a", 10s), std::nullopt);
  clock.now += 5s;
  EXPECT_EQ(occur(registry, "c", 1s), "");
  clock.now += 5s;
  EXPECT_EQ(occur(registry, "a", 10s), " (suppressed 1)");
  EXPECT_EQ(occur(registry, "b", 10s), "");
}

TEST(Throttle, ClockThatCannotGoBackAWindowHoldsTheFirstOccurrence) {
  FakeClock clock;
  clock.now = steady_clock::time_point::min() + 1s;
  ThrottleRegistry registry(clock.fn());
  EXPECT_EQ(occur(registry, "k", 5s), std::nullopt);
  clock.now += 5s;
  EXPECT_EQ(occur(registry, "k", 5s), " (suppressed 1)");
}

TEST(Throttle, ThrowingEmitStillCounts) {
  FakeClock clock;
  ThrottleRegistry registry(clock.fn());
  auto throwing = [](std::string_view) { throw std::runtime_error("emit failed"); };
  registry.throttled_log("k", 1s, throwing);
  registry.throttled_log("k", 1s, throwing);
  registry.throttled_log("k", 1s, throwing);
  clock.now += 1s;
  registry.throttled_log("k", 1s, throwing);
  EXPECT_EQ(registry.suppressed_total(), 2u);
  EXPECT_EQ(occur(registry, "k", 1s), std::nullopt);
}

// The macros go through the process-wide registry; its clock is replaced for the test.
class ThrottleMacros : public ::testing::Test {
 protected:
  void capture(std::string_view filter) { captured_.emplace(filter); }
  std::vector<std::string> messages() const { return captured_->messages(); }
  void SetUp() override { throttle_registry().set_clock(clock.fn()); }
  void TearDown() override { throttle_registry().set_clock({}); }
  FakeClock clock;
  std::optional<test_support::CapturedLog> captured_;
};

TEST_F(ThrottleMacros, ThrottledTemplateReceivesTheSuffix) {
  capture("info");
  for (int i = 0; i < 3; ++i) {
    VLOG_THROTTLED_SUFFIX(log::Level::warn, "velta_blockchain::network", "macro_suffix_site", 5s,
                          "[throttled] Dropping block slot={} from {}{}", 7, "peer");
  }
  clock.now += 5s;
  VLOG_THROTTLED_SUFFIX(log::Level::warn, "velta_blockchain::network", "macro_suffix_site", 5s,
                        "[throttled] Dropping block slot={} from {}{}", 8, "peer");
  const std::vector<std::string> expected = {"[throttled] Dropping block slot=7 from peer",
                                             "[throttled] Dropping block slot=8 from peer (suppressed 2)"};
  EXPECT_EQ(messages(), expected);
}

TEST_F(ThrottleMacros, PlainTemplatePrintsItsOwnFieldsOnly) {
  capture("debug");
  const std::uint64_t before = throttled_logs_suppressed_total();
  for (int i = 0; i < 4; ++i) {
    VLOG_THROTTLED(log::Level::debug, "velta_blockchain::network", "macro_plain_site", 15s,
                   "Fan-out filter dropped {} peers", 3);
  }
  clock.now += 15s;
  VLOG_THROTTLED(log::Level::debug, "velta_blockchain::network", "macro_plain_site", 15s,
                 "Fan-out filter dropped {} peers", 4);
  const std::vector<std::string> expected = {"Fan-out filter dropped 3 peers",
                                             "Fan-out filter dropped 4 peers"};
  EXPECT_EQ(messages(), expected);
  EXPECT_EQ(throttled_logs_suppressed_total() - before, 3u);
}

TEST_F(ThrottleMacros, HiddenLevelStillCounts) {
  capture("error");
  const std::uint64_t before = throttled_logs_suppressed_total();
  for (int i = 0; i < 6; ++i) {
    VLOG_THROTTLED_SUFFIX(log::Level::warn, "velta", "macro_hidden_site", 1s, "[throttled] x{}");
  }
  clock.now += 1s;
  VLOG_THROTTLED_SUFFIX(log::Level::warn, "velta", "macro_hidden_site", 1s, "[throttled] x{}");
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(throttled_logs_suppressed_total() - before, 5u);
}

TEST_F(ThrottleMacros, SelfTestPasses) {
  capture("info");
  FakeClock own;
  ThrottleRegistry registry(own.fn());
  EXPECT_EQ(run_throttle_selftest(registry, [&](std::chrono::milliseconds d) { own.now += d; }), 5u);
  const std::vector<std::string> expected = {"Throttle self-test: initial emit",
                                             "Throttle self-test: flush emit (suppressed 5)",
                                             "Throttle self-test passed (suppressed 5 lines)"};
  EXPECT_EQ(messages(), expected);
}

TEST_F(ThrottleMacros, SelfTestReportsAnomaly) {
  capture("info");
  FakeClock own;
  ThrottleRegistry registry(own.fn());
  EXPECT_EQ(run_throttle_selftest(registry, [&](std::chrono::milliseconds) { own.now += 10ms; }), 0u);
  ASSERT_EQ(messages().size(), 2u);
  EXPECT_EQ(messages()[1],
            "Throttle self-test anomaly (expected >=5 suppressed, got 0). Continuing without panic "
            "(release mode).");
}

TEST(Throttle, SelfTestSwitch) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  for (const Case& c : {Case{"1", true}, Case{"true", false}, Case{" 1", false}, Case{"yes", false},
                        Case{std::nullopt, false}}) {
    test_support::ScopedEnv env("THROTTLE_SELFTEST", c.value);
    EXPECT_EQ(throttle_selftest_requested(), c.on) << (c.value ? *c.value : "<unset>");
  }
}

}  // namespace
}  // namespace velta::util
