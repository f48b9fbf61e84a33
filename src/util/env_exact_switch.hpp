#pragma once
// One more switch grammar of util/env.hpp, kept in its own header so that its users alone
// depend on it.

namespace velta::util {

// Untrimmed value is exactly "1", "true" or "TRUE". Unset: false.
bool flag_one_true_exact(const char* name);

}  // namespace velta::util
