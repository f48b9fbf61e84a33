#include "vornic/engine/validator_set_manager.hpp"

#include <mutex>

namespace velta::vornic {
namespace {

std::mutex g_validator_set_manager_mutex;
std::shared_ptr<ValidatorSetManager> g_validator_set_manager;

}  // namespace

std::shared_ptr<ValidatorSetManager> get_validator_set_manager() {
  std::lock_guard lock(g_validator_set_manager_mutex);
  return g_validator_set_manager;
}

void set_validator_set_manager(std::shared_ptr<ValidatorSetManager> manager) {
  std::lock_guard lock(g_validator_set_manager_mutex);
  g_validator_set_manager = std::move(manager);
}

}  // namespace velta::vornic
