#pragma once
// The operator's recovery-mode switch: VELTA_RECOVERY_MODE exactly "1", "true", "TRUE",
// "yes" or "YES". Read once, on the first call; later changes of the variable are not seen.

namespace velta::util {

bool recovery_mode_active();

}  // namespace velta::util
