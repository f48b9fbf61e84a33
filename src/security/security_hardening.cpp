#include "security/security_hardening.hpp"

#include "util/log.hpp"
#include "util/set_once.hpp"

namespace velta::security {

namespace {
util::SetOnce<std::shared_ptr<SecurityHardening>>& security_hardening_cell() {
  static util::SetOnce<std::shared_ptr<SecurityHardening>> cell{"SECURITY_HARDENING"};
  return cell;
}
}  // namespace

std::shared_ptr<SecurityHardening> init_security_hardening(SecurityHardeningTunables tunables) {
  auto record = std::make_shared<SecurityHardening>(tunables);
  if (!security_hardening_cell().is_set()) security_hardening_cell().set(record);
  VLOG_INFO(kSecurityHardeningTarget, "🔒 Security hardening initialized");
  return record;
}

std::shared_ptr<SecurityHardening> security_hardening() {
  const auto* held = security_hardening_cell().get();
  return held ? *held : nullptr;
}

}  // namespace velta::security
