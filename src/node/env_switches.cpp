#include "node/env_switches.hpp"

#include "util/env.hpp"

namespace velta::node {

bool is_unsafe_ack_text(std::string_view text) {
  return text == "1" || text == "true" || text == "TRUE" || text == "yes";
}

bool is_gate_off_text(std::string_view text) {
  std::string_view v = util::trim_white_space(text);
  for (std::string_view off : {"0", "no", "off", "false"}) {
    if (util::equals_ignore_ascii_case(v, off)) return true;
  }
  return false;
}

std::optional<bool> parse_strict_bool_text(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

}  // namespace velta::node
