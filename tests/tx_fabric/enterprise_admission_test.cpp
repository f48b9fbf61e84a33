#include "tx_fabric/enterprise_admission.hpp"

#include <gtest/gtest.h>

#include "transaction/transaction.hpp"
#include "tx_fabric/pipeline.hpp"
#include "tx_fabric/submit_handler.hpp"

namespace velta::tx_fabric {
namespace {

// The node's admission services consult the installed enterprise checks at each call.
TEST(EnterpriseAdmission, ProcessServicesUseTheInstalledChecks) {
  const auto submit = process_submit_handler_services();
  const auto pipeline = process_pipeline_services();
  transaction::Transaction tx;
  tx.from = "a";
  tx.to = "b";
  EXPECT_TRUE(submit.compliance(tx, "h").passed);
  EXPECT_FALSE(pipeline.screen_recipient("a", "b"));
  EXPECT_TRUE(pipeline.check_signing_policy("a", "b", 1).empty());

  install_enterprise_admission({
      .compliance = [](const transaction::Transaction& t, const std::string& hash) {
        return CompliancePreflight{false, false, true, true, {t.to + "@" + hash}};
      },
      .screen_recipient = [](const std::string&, const std::string& to) { return std::optional<std::string>(to); },
      .check_signing_policy = [](const std::string&, const std::string&, u128) {
        return std::vector<std::pair<std::string, std::string>>{{"a", "x"}, {"b", "y"}};
      },
  });
  EXPECT_EQ(submit.compliance(tx, "h").errors, std::vector<std::string>{"b@h"});
  EXPECT_EQ(pipeline.screen_recipient("a", "b"), "b");
  EXPECT_EQ(pipeline.check_signing_policy("a", "b", 1).size(), 2u);
  install_enterprise_admission({});
  EXPECT_TRUE(submit.compliance(tx, "h").passed);
}

}  // namespace
}  // namespace velta::tx_fabric
