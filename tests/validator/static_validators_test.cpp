#include "validator/static_validators.hpp"

#include <gtest/gtest.h>

#include "node/config.hpp"
#include "testing/captured_log.hpp"
#include "validator/support.hpp"

namespace velta::validator {
namespace {

using test::info;
using test::kMin;
using test::test_id;
using test::test_key;

node::NodeConfig static_config(std::vector<std::string> section_ids, std::optional<std::vector<std::string>> top_ids,
                               bool dynamic = false) {
  node::NodeConfig config;
  node::ValidatorDiscoveryConfig section;
  section.allow_dynamic_validators = dynamic;
  for (auto& id : section_ids) section.bootstrap_validators.push_back({std::move(id), 0, std::nullopt, std::nullopt});
  config.validator_discovery = section;
  if (top_ids) {
    config.bootstrap_validators.emplace();
    for (auto& id : *top_ids) config.bootstrap_validators->push_back({std::move(id), 0, std::nullopt});
  }
  return config;
}

TEST(StaticValidators, SetFromGenesisAndBothConfiguredLists) {
  test::TestGenesis genesis({{1, 5 * kMin}});
  EXPECT_FALSE(static_validator_set(node::NodeConfig{}));
  EXPECT_FALSE(static_validator_set(static_config({test_id(2)}, std::nullopt, true)));

  test_support::CapturedLog log("warn");
  const std::string id31 = util::base58_encode(Bytes(31, 7));
  const std::string id33 = util::base58_encode(Bytes(33, 7));
  auto set = static_validator_set(static_config({test_id(2), id31, test_id(1)}, std::vector<std::string>{test_id(3), "0OIl", id33}));
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, (std::set<ValidatorKey>{test_key(1), test_key(2), test_key(3)}));
  EXPECT_TRUE(log.contains(fmt::format("[STATIC VALIDATORS] Ignoring malformed validator id {} (31 bytes)", id31.substr(0, 12))));
  EXPECT_TRUE(log.contains(fmt::format("[STATIC VALIDATORS] Ignoring malformed validator id {} (33 bytes)", id33.substr(0, 12))));
  EXPECT_TRUE(log.contains("[STATIC VALIDATORS] Ignoring non-base58 validator id 0OIl"));
}

TEST(StaticValidators, PruneKeepsOrderAndCountsDrops) {
  std::vector<ValidatorInfo> list = {info(1, 1), info(2, 2), info(3, 3), info(1, 4)};
  prune_static_validators(list, "ctx", std::nullopt);
  EXPECT_EQ(list.size(), 4U);

  test_support::CapturedLog log("warn");
  prune_static_validators(list, "validator refresh discovery", std::set<ValidatorKey>{test_key(1), test_key(3)});
  ASSERT_EQ(list.size(), 3U);
  EXPECT_EQ(list[0].stake, 1U);
  EXPECT_EQ(list[1].stake, 3U);
  EXPECT_EQ(list[2].stake, 4U);
  EXPECT_TRUE(log.contains("[STATIC VALIDATORS] Pruned 1 non-configured validator(s) during validator refresh discovery"));

  log.clear();
  prune_static_validators(list, "ctx", std::set<ValidatorKey>{test_key(1), test_key(3)});
  EXPECT_EQ(log.count("Pruned"), 0U);
  prune_static_validators(list, "ctx", std::set<ValidatorKey>{});
  EXPECT_TRUE(list.empty());
}

TEST(StaticValidators, CanonicalGenesisStakeAndTheMinimum) {
  test::TestGenesis genesis({{1, 5 * kMin}, {2, kMin - 1}});
  test_support::CapturedLog log("warn");
  struct Case {
    std::uint8_t key;
    std::uint64_t stake;
    std::uint64_t expected;
    std::size_t lines;
  };
  for (const Case& c : {Case{1, 7 * kMin, 5 * kMin, 1}, Case{1, 5 * kMin, 5 * kMin, 0}, Case{2, 9 * kMin, 0, 2},
                        Case{3, kMin - 1, 0, 1}, Case{3, kMin, kMin, 0}, Case{3, 0, 0, 0}}) {
    log.clear();
    auto v = info(c.key, c.stake);
    canonicalize_genesis_stake(v, "VALIDATOR REFRESH");
    EXPECT_EQ(v.stake, c.expected) << int(c.key) << " " << c.stake;
    EXPECT_EQ(log.lines().size(), c.lines) << int(c.key) << " " << c.stake;
  }
  log.clear();
  auto v = info(1, 7 * kMin);
  canonicalize_genesis_stake(v, "VALIDATOR REFRESH");
  EXPECT_TRUE(log.contains(fmt::format("[VALIDATOR REFRESH] Canonicalized genesis validator {} stake {} -> {}",
                                       test_id(1).substr(0, 12), 7 * kMin, 5 * kMin)));
  log.clear();
  v = info(3, 5);
  canonicalize_genesis_stake(v, "DELTA-Uni");
  EXPECT_TRUE(log.contains(fmt::format("[DELTA-Uni] Treating {} as non-voting: stake 5 below consensus minimum {}",
                                       test_id(3).substr(0, 12), kMin)));
}

}  // namespace
}  // namespace velta::validator
