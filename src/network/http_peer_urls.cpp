#include "network/http_peer_urls.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "node/config.hpp"
#include "node/config_cache.hpp"
#include "util/env.hpp"

namespace velta::network {
namespace {

constexpr std::array<const char*, 3> kHttpPeerListVars{"VELTA_EVM_WRITE_FORWARD_PEERS", "VELTA_SYNC_HTTP_EXTRA_PEERS",
                                                       "VELTA_RECOVERY_SNAPSHOT_PEERS"};
constexpr std::string_view kHttpPeerEthSuffix = "/eth";

bool http_peer_is_url(std::string_view text) {
  return (text.size() >= 7 && text.starts_with("http://")) || (text.size() >= 8 && text.starts_with("https://"));
}

}  // namespace

void push_http_peer_url(std::vector<std::string>& urls, std::string_view entry) {
  std::string_view text = util::trim_white_space(entry);
  if (text.empty()) return;
  if (const std::size_t at = text.rfind('@'); at != std::string_view::npos) {
    text = util::trim_white_space(text.substr(at + 1));
  }
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  std::string url;
  if (http_peer_is_url(text)) {
    while (text.ends_with(kHttpPeerEthSuffix)) text.remove_suffix(kHttpPeerEthSuffix.size());
    url = std::string(text);
  } else {
    url = fmt::format("http://{}", text);
  }
  if (std::find(urls.begin(), urls.end(), url) == urls.end()) urls.push_back(std::move(url));
}

std::vector<std::string> http_peer_urls(const EnvRead& env, const node::NodeConfig* config) {
  std::vector<std::string> urls;
  for (const char* name : kHttpPeerListVars) {
    const auto value = env(name);
    if (!value) continue;
    std::string_view rest = *value;
    for (;;) {
      const std::size_t comma = rest.find(',');
      push_http_peer_url(urls, rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (config != nullptr) {
    for (const auto* table : {&config->bootstrap_nodes, &config->local_peers}) {
      for (const auto& peer : *table) {
        push_http_peer_url(urls, fmt::format("{}:{}", peer.ip, peer.http.value_or(kDefaultPeerHttpPort)));
      }
    }
  }
  return urls;
}

std::vector<std::string> http_peer_urls() { return http_peer_urls(process_env_read(), node::CONFIG_CACHE.get()); }

}  // namespace velta::network
