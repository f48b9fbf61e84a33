#include "node/env_switches.hpp"

#include "node/text.hpp"
#include "util/env.hpp"

namespace velta::node {

bool is_truthy_env_text(std::string_view text) {
  return text == "1" || text == "true" || text == "TRUE" || text == "yes" || text == "YES";
}

bool is_unsafe_ack_text(std::string_view text) {
  return text == "1" || text == "true" || text == "TRUE" || text == "yes";
}

bool is_gate_off_text(std::string_view text) {
  std::string v = ascii_lower(util::trim_ascii(text));
  return v == "0" || v == "no" || v == "off" || v == "false";
}

std::optional<bool> parse_strict_bool_text(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

bool env_truthy(const char* name) {
  auto value = util::env_text(name);
  return value && is_truthy_env_text(*value);
}

}  // namespace velta::node
