#include "network/configured_validators.hpp"

#include <optional>
#include <string>

#include "node/config.hpp"
#include "util/env.hpp"

namespace velta::network {
namespace {

bool endpoint_is(const std::optional<std::string>& endpoint, const std::string& text) {
  return endpoint && util::trim_white_space(*endpoint) == text;
}

}  // namespace

bool is_configured_validator_at(const node::NodeConfig& config, const SocketAddr& addr, std::string_view validator_id) {
  const std::string text = addr.to_string();
  if (config.bootstrap_validators) {
    for (const auto& v : *config.bootstrap_validators) {
      if (v.pubkey == validator_id && endpoint_is(v.endpoint, text)) return true;
    }
  }
  if (config.validator_discovery) {
    for (const auto& v : config.validator_discovery->bootstrap_validators) {
      if (v.id == validator_id && endpoint_is(v.endpoint, text)) return true;
    }
  }
  return false;
}

}  // namespace velta::network
