#include "startup/enterprise_startup.hpp"

#include "enterprise/restore.hpp"
#include "enterprise/services.hpp"
#include "enterprise/state.hpp"
#include "enterprise/webhook.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/runtime.hpp"
#include "storage/database.hpp"
#include "transaction/transaction.hpp"
#include "tx_fabric/enterprise_admission.hpp"

namespace velta::startup {
namespace {

tx_fabric::CompliancePreflight enterprise_preflight(const transaction::Transaction& tx, const std::string& canonical) {
  const auto travel_rule = enterprise::travel_rule_for(canonical);
  const auto level = enterprise::required_kyc_level();
  const auto result = enterprise::compliance_check(tx.from, tx.to, level, tx.amount, travel_rule);
  return {result.passed, result.sanctions_clear, result.kyc_sufficient, result.travel_rule_satisfied, result.errors};
}

std::vector<std::pair<std::string, std::string>> enterprise_policy_check(const std::string& from,
                                                                         const std::string& to, u128 amount) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& v : enterprise::check_signing_policy(from, to, amount)) out.emplace_back(std::move(v.rule), std::move(v.message));
  return out;
}

}  // namespace

runtime::Task<void> start_enterprise_services(std::shared_ptr<storage::Database> database) {
  std::shared_ptr<storage::Store> store = database->db_handle();
  enterprise::register_enterprise_db(store);
  if (runtime::Runtime* rt = runtime::Runtime::current()) enterprise::start_webhook_delivery(*rt);
  auto restore = runtime::run_blocking([store] { enterprise::restore_enterprise_state(store); });
  co_await std::move(restore);
  tx_fabric::install_enterprise_admission({
      .compliance = enterprise_preflight,
      .screen_recipient = [](const std::string& from,
                             const std::string& to) { return enterprise::screen_recipient(from, to); },
      .check_signing_policy = enterprise_policy_check,
  });
}

}  // namespace velta::startup
