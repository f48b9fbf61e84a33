// Three localnet3 validators on one machine, each on free ports in a folder of its own: all
// three answer health, one killed and started again on its folder answers again, and SIGTERM
// ends one cleanly.
#include <gtest/gtest.h>

#include <string>

#include "testing/node_process.hpp"

namespace velta::startup {
namespace {

TEST(Localnet3Cluster, ThreeValidatorsAnswerAndOneKilledComesBackOnItsFolder) {
  test_support::Localnet3Cluster cluster;
  ASSERT_TRUE(cluster.start_all());
  for (int n = 1; n <= 3; ++n) {
    ASSERT_TRUE(cluster.wait_for_json(n, "/api/health")) << "validator " << n << "\n" << cluster.log_text(n);
    const std::string log = cluster.log_text(n);
    EXPECT_NE(log.find("[GENESIS] Built for network localnet3"), std::string::npos) << log;
    EXPECT_NE(log.find("[GENESIS] Fresh database initialized (3 validators seeded)"), std::string::npos) << log;
  }

  cluster.kill(3);
  ASSERT_TRUE(cluster.start(3));
  ASSERT_TRUE(cluster.wait_for_json(3, "/api/health")) << cluster.log_text(3);
  EXPECT_EQ(cluster.log_text(3).find("Fresh database initialized"), std::string::npos) << cluster.log_text(3);
  EXPECT_TRUE(cluster.running(1) && cluster.running(2));

  const test_support::Exit stopped = cluster.stop(1);
  EXPECT_EQ(stopped.status, 0) << stopped.output;
  EXPECT_NE(stopped.output.find("[SHUTDOWN 1/5]"), std::string::npos) << stopped.output;
}

}  // namespace
}  // namespace velta::startup
