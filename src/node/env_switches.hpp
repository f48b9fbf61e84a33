#pragma once
// Switch spellings of the start-up gates that the shared readers in util/env.hpp do not
// cover. Each grammar is exact: no other spelling counts, nothing is trimmed unless stated.
// (The private-bootstrap switch and the unsafe-override switches use
// util::is_truthy_env_text.)

#include <optional>
#include <string_view>

namespace velta::node {

// "1", "true", "TRUE", "yes" (no "YES"). The acknowledgement VELTA_ALLOW_UNSAFE_OVERRIDES.
bool is_unsafe_ack_text(std::string_view text);

// Surrounding white space removed and ASCII letters folded: "0", "no", "off", "false".
// A safety gate that is on unless switched off this way.
bool is_gate_off_text(std::string_view text);

// Exactly "true" or "false"; nullopt for anything else. The command-line switches'
// environment fallbacks.
std::optional<bool> parse_strict_bool_text(std::string_view text);

}  // namespace velta::node
