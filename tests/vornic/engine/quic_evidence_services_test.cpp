#include "vornic/engine/quic_evidence_services.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "testing/captured_log.hpp"
#include "vornic/engine/finality_pruning.hpp"

namespace velta::vornic::quic_evidence_services_test {
namespace {

TEST(QuicEvidenceServicesTest, ProcessWideSetsAndABoundedSlashGroup) {
  boost::asio::io_context ctx(1);
  runtime::TaskGroup slashes(ctx.get_executor(), 1);
  auto services = process_evidence_services(slashes);

  const std::string key = "evidence-services-test|1|a|b";
  EXPECT_FALSE(services.evidence_processed(key));
  services.record_evidence(key);
  EXPECT_TRUE(PROCESSED_SLASHING_EVIDENCE().contains(key));
  EXPECT_TRUE(services.evidence_processed(key));

  EXPECT_FALSE(services.slashed_at("evidence-services-validator", 9));
  services.record_slashed_at("evidence-services-validator", 9);
  EXPECT_EQ(ALREADY_SLASHED_AT_SLOT().get(slashed_at_key("evidence-services-validator", 9)), 9u);
  EXPECT_TRUE(services.slashed_at("evidence-services-validator", 9));

  // The group holds one task until the context runs: the second slash is skipped.
  test_support::CapturedLog log;
  services.spawn_slash("first");
  services.spawn_slash("second");
  EXPECT_EQ(slashes.size(), 1u);
  EXPECT_TRUE(log.contains("skipping slash of second"));
  ctx.run();
  EXPECT_EQ(slashes.size(), 0u);
  PROCESSED_SLASHING_EVIDENCE().erase(key);
  ALREADY_SLASHED_AT_SLOT().erase(slashed_at_key("evidence-services-validator", 9));
}

}  // namespace
}  // namespace velta::vornic::quic_evidence_services_test
