#include "network/public_address.hpp"

#include <mutex>

#include <curl/curl.h>

#include "network/private_ranges.hpp"
#include "network/socket_addr_asio.hpp"
#include "node/config.hpp"
#include "node/config_cache.hpp"
#include "runtime/blocking_pool.hpp"
#include "util/env.hpp"
#include "util/log.hpp"

namespace velta::network {
namespace {

constexpr const char* kPublicAddressLog = "velta_blockchain";

struct EchoBody {
  std::string text;
  bool overflow = false;
};

std::size_t echo_body_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<EchoBody*>(user);
  const std::size_t n = size * count;
  if (body->text.size() + n > kIpEchoBodyCap) {
    body->overflow = true;
    return 0;
  }
  body->text.append(data, n);
  return n;
}

IpAddr public_address_loopback() { return *IpAddr::parse("127.0.0.1"); }

// STUN over the configured servers: the first mapped address outside the private ranges.
runtime::Task<std::optional<IpAddr>> public_address_stun(const std::vector<std::string>& servers,
                                                        const PublicAddressSources& sources) {
  for (const std::string& server : servers) {
    auto lookup = [&sources, server] { return sources.stun_lookup(server); };
    const std::vector<SocketAddr> addresses = co_await runtime::run_blocking(std::move(lookup));
    for (const SocketAddr& address : addresses) {
      auto querying = sources.stun_query(address, kDiscoveryStunTimeout);
      auto answer = co_await std::move(querying);
      if (!answer || in_private_ranges(to_asio_address(answer->ip))) continue;
      VLOG_INFO(kPublicAddressLog, "🌎 Public IP via STUN: {}", answer->ip.to_string());
      co_return answer->ip;
    }
  }
  co_return std::nullopt;
}

}  // namespace

Result<std::string, std::string> ip_echo_get(std::string_view url) {
  static std::once_flag curl_ready;
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return Err(std::string("curl_easy_init failed"));
  EchoBody body;
  const std::string target(url);
  curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 3L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kIpEchoTimeout).count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, echo_body_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (body.overflow) return Err(std::string("reply body too long"));
  if (code != CURLE_OK) return Err(std::string(curl_easy_strerror(code)));
  if (status < 200 || status >= 300) return Err("HTTP status " + std::to_string(status));
  return body.text;
}

PublicAddressSources process_public_address_sources() {
  PublicAddressSources sources;
  sources.cached_stun = []() -> std::optional<node::StunConfig> {
    const node::NodeConfig* config = node::CONFIG_CACHE.get();
    if (config == nullptr) return std::nullopt;
    return config->stun;
  };
  return sources;
}

runtime::Task<IpAddr> determine_public_address(std::optional<std::string> config_path,
                                               const PublicAddressSources& sources) {
  // 1. Test mode.
  if (sources.env("FAST_TEST")) {
    VLOG_INFO(kPublicAddressLog, "FAST_TEST: skipping external IP discovery; using 127.0.0.1");
    co_return public_address_loopback();
  }
  // 2. Operator override.
  if (auto ip = public_ip_override(sources.env)) {
    VLOG_INFO(kPublicAddressLog, "🔧 NODE_IP override: {}", ip->to_string());
    co_return *ip;
  }
  // 3. The configuration file.
  if (config_path && sources.config_node_ip) {
    auto read = [&sources, path = *config_path] { return sources.config_node_ip(path); };
    const auto node_ip = co_await runtime::run_blocking(std::move(read));
    if (auto ip = node_ip ? IpAddr::parse(*node_ip) : std::nullopt) {
      VLOG_INFO(kPublicAddressLog, "🔧 node_ip from config: {}", ip->to_string());
      co_return *ip;
    }
  }
  // 4. Whether STUN is configured.
  bool stun_configured = false;
  std::vector<std::string> servers;
  const auto stun = sources.cached_stun ? sources.cached_stun() : std::nullopt;
  if (!stun) {
    VLOG_INFO(kPublicAddressLog, "🚫 No cached config available, skipping STUN discovery");
  } else if (!stun->enabled) {
    VLOG_INFO(kPublicAddressLog, "🚫 STUN explicitly disabled (stun.enabled=false), skipping STUN discovery");
  } else if (stun->servers.empty()) {
    VLOG_INFO(kPublicAddressLog, "🚫 STUN servers list empty, skipping STUN discovery");
  } else {
    VLOG_INFO(kPublicAddressLog, "🌐 Using configured STUN servers for IP discovery");
    stun_configured = true;
    servers = stun->servers;
  }
  // 5. STUN queries.
  if (stun_configured) {
    if (stun_disabled_by_env(sources.env)) {
      VLOG_INFO(kPublicAddressLog, "DISABLE_STUN set – skipping STUN public IP discovery");
    } else {
      auto querying = public_address_stun(servers, sources);
      if (auto ip = co_await std::move(querying)) co_return *ip;
    }
  } else if (auto lan = sources.lan_ip()) {
    // 6. The LAN interface when STUN is not configured.
    VLOG_INFO(kPublicAddressLog, "🏠 STUN disabled — using LAN interface IP: {}", lan->to_string());
    co_return *lan;
  }
  // 7. IP-echo services.
  for (std::string_view service : kIpEchoServices) {
    auto fetch = [&sources, service] { return sources.http_get(service); };
    const auto reply = co_await runtime::run_blocking(std::move(fetch));
    if (!reply) continue;
    const auto ip = IpAddr::parse(util::trim_white_space(*reply));
    if (!ip || in_private_ranges(to_asio_address(*ip))) continue;
    VLOG_INFO(kPublicAddressLog, "🌎 Public IP via HTTP: {}", ip->to_string());
    VLOG_WARN(kPublicAddressLog, "STUN not available, using HTTP fallback: {}", ip->to_string());
    co_return *ip;
  }
  // 8. The outbound route.
  if (auto ip = sources.outbound_ip(kOutboundRouteTarget)) {
    VLOG_WARN(kPublicAddressLog, "Using outbound IP: {}", ip->to_string());
    co_return *ip;
  }
  // 9. The interfaces.
  if (auto ip = sources.lan_ip()) {
    VLOG_WARN(kPublicAddressLog, "Using interface IP: {}", ip->to_string());
    co_return *ip;
  }
  VLOG_ERROR(kPublicAddressLog, "All IP detection failed; defaulting to 127.0.0.1");
  co_return public_address_loopback();
}

}  // namespace velta::network
