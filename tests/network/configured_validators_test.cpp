#include "network/configured_validators.hpp"

#include <gtest/gtest.h>

#include "node/config.hpp"
#include "port_support.hpp"

namespace velta::network {
namespace {

using testing::addr;

TEST(ConfiguredValidators, IdAndTrimmedEndpointMustBothMatch) {
  node::NodeConfig config;
  EXPECT_FALSE(is_configured_validator_at(config, addr("10.0.0.1:9001"), "ValA"));  // no lists
  config.bootstrap_validators = std::vector<node::BootstrapValidator>{{"ValA", 10, " 10.0.0.1:9001\n"}, {"ValB", 10, {}}};
  node::ValidatorDiscoveryConfig discovery;
  discovery.bootstrap_validators = {{"ValC", 10, "[::1]:9003", {}}};
  config.validator_discovery = discovery;
  const struct {
    const char* addr;
    const char* id;
    bool expected;
  } cases[] = {
      {"10.0.0.1:9001", "ValA", true},  {"10.0.0.1:9002", "ValA", false}, {"10.0.0.1:9001", "ValB", false},
      {"10.0.0.1:9001", "ValC", false}, {"[::1]:9003", "ValC", true},     {"[::1]:9003", "ValA", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_configured_validator_at(config, addr(c.addr), c.id), c.expected) << c.id;
}

}  // namespace
}  // namespace velta::network
