#include "validator/endpoints.hpp"

#include <gtest/gtest.h>

#include "node/config.hpp"
#include "validator/support.hpp"
#include "vornic/validator_snapshot.hpp"

namespace velta::validator {
namespace {

using test::info;
using test::kMin;
using test::test_id;

TEST(ValidatorEndpoints, HttpAddressOfAnEndpoint) {
  struct Case {
    std::optional<std::string> endpoint;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"  https://10.0.0.5:9001/ ", "10.0.0.5:8901"},
      {"http://http://10.0.0.5:9000", "10.0.0.5:8899"},
      {"10.0.0.5:8899", "10.0.0.5:8899"},
      {"10.0.0.5:1100", "10.0.0.5:8899"},  // 1000 is too low
      {"10.0.0.5:80", "10.0.0.5:8899"},
      {"10.0.0.5:8896", "10.0.0.5:8080"},
      {"10.0.0.5:9100", "10.0.0.5:9000"},
      {"10.0.0.5:+9003", "10.0.0.5:8903"},
      {"[::1]:9001", "[::1]:8901"},
      {"10.0.0.5", std::nullopt},
      {":9001", std::nullopt},
      {"10.0.0.5:", std::nullopt},
      {"10.0.0.5:70000", std::nullopt},
      {"10.0.0.5:-1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(endpoint_http_addr(c.endpoint, 8899), c.expected) << c.endpoint.value_or("none");
}

class ValidatorEndpointsConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.http_port = 8899;
    node::ValidatorDiscoveryConfig section;
    section.bootstrap_validators = {
        {test_id(1), 2 * kMin, "10.0.0.1:9001", std::nullopt},
        {test_id(2), 0, "10.0.0.2:9001", std::nullopt},     // genesis stake 5 * kMin counts
        {test_id(3), 0, "10.0.0.3:9001", std::nullopt},     // genesis stake below the minimum: left out
        {test_id(4), kMin - 1, "10.0.0.4:9001", std::nullopt},  // not genesis, below the minimum: left out
    };
    config_.validator_discovery = section;
    config_.bootstrap_validators = std::vector<node::BootstrapValidator>{
        {test_id(5), 3 * kMin, "10.0.0.1:9001"},  // same address as validator 1: replaces it
        {test_id(6), 4 * kMin, "no-port"},
    };
  }
  test::TestGenesis genesis_{{{2, 5 * kMin}, {3, kMin - 1}, {7, 6 * kMin}, {8, kMin - 1}}};
  node::NodeConfig config_;
};

TEST_F(ValidatorEndpointsConfig, StakedEntriesAddressesAndEndpoints) {
  EXPECT_EQ(staked_config_validator_ids(config_), (std::set<std::string>{test_id(1), test_id(2), test_id(5), test_id(6)}));
  EXPECT_EQ(staked_config_validator_http_addrs(config_), (std::set<std::string>{"10.0.0.1:8901", "10.0.0.2:8901"}));
  auto endpoints = staked_config_validator_endpoints(config_);
  ASSERT_EQ(endpoints.size(), 2U);
  EXPECT_EQ(endpoints["10.0.0.1:8901"], std::make_pair(test_id(5), 3 * kMin));
  EXPECT_EQ(endpoints["10.0.0.2:8901"], std::make_pair(test_id(2), 5 * kMin));
}

TEST_F(ValidatorEndpointsConfig, StakeMapPrecedence) {
  auto keep = vornic::watch_validator_snapshot(vornic::build_validator_snapshot({}));
  vornic::publish_validator_snapshot(
      vornic::build_validator_snapshot(ValidatorSet{{info(1, 9 * kMin), info(7, 8 * kMin), info(9, kMin - 1)}, 0, 0}));
  auto map = validator_stake_map(config_);
  EXPECT_EQ(map, (std::map<std::string, std::uint64_t>{{test_id(1), 9 * kMin},  // the snapshot overrides
                                                       {test_id(2), 5 * kMin},
                                                       {test_id(5), 3 * kMin},
                                                       {test_id(6), 4 * kMin},
                                                       {test_id(7), 8 * kMin}}));  // genesis never overrides

  node::NodeConfig bare;
  EXPECT_EQ(validator_stake_map(bare), (std::map<std::string, std::uint64_t>{{test_id(1), 9 * kMin},
                                                                            {test_id(2), 5 * kMin},
                                                                            {test_id(7), 8 * kMin}}));
}

}  // namespace
}  // namespace velta::validator
