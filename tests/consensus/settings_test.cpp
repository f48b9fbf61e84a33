#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "consensus/settings.hpp"
#include "testing/scoped_env.hpp"
#include "util/env.hpp"

namespace velta::consensus {
namespace {

using test_support::ScopedEnv;

TEST(LazySettings, EpochSkewLimits) {
  struct Case {
    std::optional<std::string> lead, lag;
    EpochSkewLimits expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "10", {2, 10}}, {" 3", std::nullopt, {2, 4}}, {"0", "+7", {0, 7}},
      {"-1", "x", {2, 4}},           {"", "18446744073709551616", {2, 4}},
  };
  for (const auto& c : cases) {
    ScopedEnv env({{"VORNIC_MAX_EPOCH_LEAD", c.lead}, {"VORNIC_MAX_EPOCH_LAG", c.lag}});
    EXPECT_EQ(read_epoch_skew_limits(), c.expected) << c.lead.value_or("-") << " " << c.lag.value_or("-");
  }
  EXPECT_EQ(epoch_skew_limits(), epoch_skew_limits());
}

TEST(LazySettings, ClampedPositiveCount) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t expected;
  };
  const std::vector<Case> cases = {{std::nullopt, 900}, {" 500 ", 500}, {"0", 900}, {"999999", 200000},
                                   {"12ab", 900},       {"+5", 5},      {"", 900}};
  for (const auto& c : cases) {
    ScopedEnv env("VELTA_FABRIC_MAX_PENDING_NON_SYSTEM", c.value);
    EXPECT_EQ(util::env_u64_clamped("VELTA_FABRIC_MAX_PENDING_NON_SYSTEM", 900, 200000), c.expected)
        << c.value.value_or("<unset>");
  }
  ScopedEnv unset("VELTA_FABRIC_MAX_PENDING_NON_SYSTEM", std::nullopt);
  EXPECT_EQ(util::env_u64_clamped("VELTA_FABRIC_MAX_PENDING_NON_SYSTEM", 0, 10), 1u);
}

}  // namespace
}  // namespace velta::consensus
