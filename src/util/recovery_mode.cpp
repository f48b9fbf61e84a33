#include "util/recovery_mode.hpp"

#include "util/env.hpp"

namespace velta::util {

bool recovery_mode_active() {
  static const bool active = env_truthy_exact("VELTA_RECOVERY_MODE");
  return active;
}

}  // namespace velta::util
