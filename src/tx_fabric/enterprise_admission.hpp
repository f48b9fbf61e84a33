#pragma once
// The enterprise checks of admission, installed once at start-up: the compliance pre-flight
// of the HTTP submission, the sanctions screening and the signing-policy check of the
// pipeline. Until installed, every transaction passes them.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tx_fabric/submit_handler.hpp"
#include "util/u128.hpp"

namespace velta::tx_fabric {

struct EnterpriseAdmission {
  // Transaction, canonical hash.
  std::function<CompliancePreflight(const transaction::Transaction&, const std::string&)> compliance;
  std::function<std::optional<std::string>(const std::string&, const std::string&)> screen_recipient;
  std::function<std::vector<std::pair<std::string, std::string>>(const std::string&, const std::string&, u128)>
      check_signing_policy;
};

void install_enterprise_admission(EnterpriseAdmission checks);
// The installed checks; null before installation.
std::shared_ptr<const EnterpriseAdmission> enterprise_admission();

}  // namespace velta::tx_fabric
