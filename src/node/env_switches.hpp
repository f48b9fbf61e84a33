#pragma once
// Spellings of the environment switches read by the configuration and start-up gates.
// Each grammar is exact: no other spelling counts, and nothing is trimmed unless stated.

#include <optional>
#include <string_view>

namespace velta::node {

// "1", "true", "TRUE", "yes", "YES". Used by VELTA_ALLOW_PRIVATE_BOOTSTRAP and by the
// unsafe-override switches.
bool is_truthy_env_text(std::string_view text);

// "1", "true", "TRUE", "yes" (no "YES"). The acknowledgement VELTA_ALLOW_UNSAFE_OVERRIDES.
bool is_unsafe_ack_text(std::string_view text);

// Surrounding white space removed and ASCII letters lowered: "0", "no", "off", "false".
// A safety gate that is on unless switched off this way.
bool is_gate_off_text(std::string_view text);

// Exactly "true" or "false"; nullopt for anything else. The command-line switches'
// environment fallbacks.
std::optional<bool> parse_strict_bool_text(std::string_view text);

// The variable's value passed through is_truthy_env_text; false when unset or not UTF-8.
bool env_truthy(const char* name);

}  // namespace velta::node
