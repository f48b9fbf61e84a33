#include "util/duration_format.hpp"

#include <gtest/gtest.h>

#include "util/u128.hpp"

namespace velta::util {
namespace {

using namespace std::chrono_literals;

TEST(DurationFormat, PicksTheUnitAndTrimsTheFraction) {
  const struct {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {1500ms, "1.5s"},       {250ms, "250ms"},  {12us, "12\u00b5s"}, {80ns, "80ns"},    {0ns, "0ns"},
      {2s, "2s"},             {1001ns, "1.001\u00b5s"}, {1000000001ns, "1.000000001s"}, {1050us, "1.05ms"},
      {-5ns, "0ns"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.d), c.text) << c.d.count();
}

TEST(Saturation, HoldsAtTheBounds) {
  EXPECT_EQ(saturating_add(kU128Max - 1, u128{5}), kU128Max);
  EXPECT_EQ(saturating_add(std::uint64_t{UINT64_MAX - 1}, std::uint64_t{5}), UINT64_MAX);
  EXPECT_EQ(saturating_sub(std::uint64_t{3}, std::uint64_t{10}), 0u);
  EXPECT_EQ(saturating_add_signed(u128{3}, i128{-10}), u128{0});
  EXPECT_EQ(saturating_add_signed(u128{0}, i128{7}), u128{7});
  EXPECT_EQ(saturating_add_signed(kU128Max - 2, i128{7}), kU128Max);
  const i128 most_negative = -static_cast<i128>(kU128Max >> 1) - 1;
  EXPECT_EQ(saturating_add_signed(kU128Max, most_negative), kU128Max - (kU128Max >> 1) - 1);
  EXPECT_EQ(checked_add(kU128Max, u128{1}), std::nullopt);
  EXPECT_EQ(checked_add(u128{5}, u128{7}), u128{12});
}

}  // namespace
}  // namespace velta::util
