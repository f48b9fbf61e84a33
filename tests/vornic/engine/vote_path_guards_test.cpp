// The vote-path predicates, the safety switch grammar and the network overrides.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "sync/sync_status.hpp"
#include "testing/scoped_env.hpp"
#include "util/base58.hpp"
#include "vornic/engine/vote_path_guards.hpp"

namespace velta::vornic {
namespace {

TEST(VotePathGuards, DeepCatchUpNeedsTheFlagAndMoreThan500Behind) {
  struct Row {
    bool owns;
    std::uint64_t behind;
    bool deep;
  };
  for (const Row& row : {Row{true, 500, false}, Row{true, 501, true}, Row{false, 10'000, false}}) {
    sync::catch_up_owns_live_slots() = row.owns;
    sync::set_blocks_behind(row.behind);
    EXPECT_EQ(deep_catch_up_active(), row.deep) << row.owns << " " << row.behind;
    EXPECT_EQ(catch_up_owns_live_votes(), row.deep);
  }
  sync::catch_up_owns_live_slots() = false;
  sync::set_blocks_behind(0);
  EXPECT_LE(blocks_behind_age_secs(), 1u);  // just updated
  EXPECT_EQ(blocks_behind_age_at(0, 1'000), UINT64_MAX);  // never updated
  EXPECT_EQ(blocks_behind_age_at(900, 1'000), 100u);
  EXPECT_EQ(blocks_behind_age_at(1'100, 1'000), 0u);
}

TEST(VotePathGuards, Base58Keys) {
  std::array<std::uint8_t, 33> bytes{};
  bytes.fill(3);
  const auto key = decode_base58_key32(util::base58_encode(std::span(bytes).first(32)));
  ASSERT_TRUE(key);
  EXPECT_EQ((*key)[0], 3);
  EXPECT_FALSE(decode_base58_key32(util::base58_encode(std::span(bytes).first(31))));
  EXPECT_FALSE(decode_base58_key32(util::base58_encode(bytes)));
  for (const char* bad : {"0", "O", "I", "l"}) {
    EXPECT_FALSE(decode_base58_key32(util::base58_encode(std::span(bytes).first(32)) + bad)) << bad;
  }
  EXPECT_EQ(legacy_blocking_certificate_switch_refusal(),
            "legacy blocking-certificate vote switching is disabled because it can equivocate");
  EXPECT_EQ(legacy_sibling_switch_refusal(), "legacy deterministic sibling vote switching is disabled because it can equivocate");
}

TEST(VotePathGuards, SwitchGrammars) {
  struct Row {
    std::optional<std::string> value;
    bool safety;
    bool tofu;
  };
  const Row rows[] = {{"On", true, false},    {" TRUE ", true, true}, {"1", true, true},      {"YES", true, true},
                      {"2", false, false},    {"enabled", false, false}, {"", false, false}, {std::nullopt, false, false},
                      {"on", true, false}};
  for (const auto& row : rows) {
    test_support::ScopedEnv env{{"VELTA_ALLOW_UNSCHEDULED_LEADER", row.value}, {"ALLOW_TOFU_PIN_ROTATION", row.value}};
    EXPECT_EQ(consensus_safety_switch("VELTA_ALLOW_UNSCHEDULED_LEADER"), row.safety) << row.value.value_or("<unset>");
    EXPECT_EQ(tofu_pin_rotation_allowed(), row.tofu) << row.value.value_or("<unset>");
  }
}

TEST(VotePathGuards, NetBindIp) {
  using boost::asio::ip::make_address;
  using boost::asio::ip::tcp;
  const tcp::endpoint configured(make_address("127.0.0.1"), 8899);
  struct Row {
    std::optional<std::string> value;
    tcp::endpoint expected;
  };
  const Row rows[] = {
      {std::nullopt, configured},
      {"0.0.0.0", tcp::endpoint(make_address("0.0.0.0"), 8899)},
      {" 10.1.2.3 ", tcp::endpoint(make_address("10.1.2.3"), 8899)},
      {"10.1.2.3:80", configured},
      {"not an ip", configured},
      {"::", tcp::endpoint(make_address("::"), 8899)},
  };
  for (const auto& row : rows) {
    test_support::ScopedEnv env("VELTA_NET_BIND_IP", row.value);
    EXPECT_EQ(apply_net_bind_ip(configured), row.expected) << row.value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace velta::vornic
