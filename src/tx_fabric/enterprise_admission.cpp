#include "tx_fabric/enterprise_admission.hpp"

#include <mutex>

namespace velta::tx_fabric {
namespace {

struct EnterpriseAdmissionCell {
  std::mutex mutex;
  std::shared_ptr<const EnterpriseAdmission> checks;
};

EnterpriseAdmissionCell& enterprise_admission_cell() {
  static EnterpriseAdmissionCell cell;
  return cell;
}

}  // namespace

void install_enterprise_admission(EnterpriseAdmission checks) {
  auto& cell = enterprise_admission_cell();
  std::lock_guard lock(cell.mutex);
  cell.checks = std::make_shared<const EnterpriseAdmission>(std::move(checks));
}

std::shared_ptr<const EnterpriseAdmission> enterprise_admission() {
  auto& cell = enterprise_admission_cell();
  std::lock_guard lock(cell.mutex);
  return cell.checks;
}

}  // namespace velta::tx_fabric
