#include "network/broadcast_dedupe.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace velta::network {
namespace {

using namespace std::chrono_literals;
using Text = std::optional<std::string>;

const runtime::Clock::time_point dedupe_t0 = runtime::Clock::time_point{} + 1000h;

Hash32 digest_of(std::uint32_t n) {
  Hash32 d{};
  std::memcpy(d.data(), &n, sizeof n);
  d[31] = 0xEE;
  return d;
}

TEST(BroadcastDedupe, WindowParse) {
  const std::pair<Text, std::uint64_t> cases[] = {{std::nullopt, 300}, {"", 300}, {"+", 300}, {" 500", 300},
                                                  {"-5", 300},         {"0", 0},   {"+7", 7}, {"1000", 1000},
                                                  {"99999999999999999999", 300}};
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_dedupe_window_ms(text), want) << text.value_or("<unset>");
}

TEST(BroadcastDedupe, RepeatWithinTheWindowIsADuplicate) {
  struct Case {
    runtime::Duration later;
    std::uint64_t window;
    std::optional<std::uint64_t> age;
  };
  const Case cases[] = {{300ms, 300, 300},      {301ms, 300, std::nullopt}, {300400us, 300, 300},
                        {0ms, 0, 0},            {1ms, 0, std::nullopt},     {999us, 0, 0}};
  for (const auto& c : cases) {
    BroadcastDedupe window;
    EXPECT_FALSE(window.check_and_record(digest_of(1), dedupe_t0, c.window));
    EXPECT_EQ(window.check_and_record(digest_of(1), dedupe_t0 + c.later, c.window), c.age);
  }
}

TEST(BroadcastDedupe, ANonDuplicateRecordsTheNewInstant) {
  BroadcastDedupe window;
  window.check_and_record(digest_of(1), dedupe_t0, 300);
  EXPECT_FALSE(window.check_and_record(digest_of(1), dedupe_t0 + 301ms, 300));
  EXPECT_EQ(window.check_and_record(digest_of(1), dedupe_t0 + 500ms, 300), 199U);
}

TEST(BroadcastDedupe, PruningComparesAtFullPrecisionAndOnlyAboveTheBound) {
  BroadcastDedupe window;
  for (std::uint32_t i = 0; i < kDedupePruneAbove; ++i) window.check_and_record(digest_of(i), dedupe_t0, 300);
  window.prune(dedupe_t0 + 1h, 300);
  EXPECT_EQ(window.size(), kDedupePruneAbove);  // at the bound: nothing pruned
  window.check_and_record(digest_of(kDedupePruneAbove), dedupe_t0 + 300400us, 300);
  EXPECT_EQ(window.check_and_record(digest_of(0), dedupe_t0 + 300400us, 300), 300U);  // suppressed...
  window.prune(dedupe_t0 + 300400us, 300);
  EXPECT_FALSE(window.contains(digest_of(0)));  // ...yet pruned
  EXPECT_EQ(window.size(), 1U);
}

}  // namespace
}  // namespace velta::network
