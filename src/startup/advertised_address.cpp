#include "startup/advertised_address.hpp"

#include <fmt/format.h>

#include "network/address_helpers.hpp"
#include "node/config.hpp"
#include "runtime/blocking_pool.hpp"
#include "util/debug_text.hpp"
#include "util/env.hpp"
#include "util/log.hpp"

namespace velta::startup {
namespace {

constexpr const char* kAdvertiseLog = "velta_blockchain";
constexpr const char* kAdvertiseLoopback = "127.0.0.1";

std::string advertise_optional_text(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({})", util::debug_quote(*value)) : std::string("None");
}

}  // namespace

AdvertisedAddressSources node_advertised_address_sources() {
  AdvertisedAddressSources sources;
  sources.env = process_env();
  sources.resolve = [](const std::string& host, std::uint16_t port) -> std::optional<std::string> {
    auto ip = network::resolve_first_address(host, port);
    if (!ip) return std::nullopt;
    return ip->to_string();
  };
  sources.discover = determine_public_address;
  return sources;
}

runtime::Task<AdvertisedAddress> settle_advertised_address(const node::NodeConfig& config,
                                                           const AdvertisedAddressSources& sources) {
  AdvertisedAddress out;
  out.gossip_udp_port = config.udp_port;
  VLOG_INFO(kAdvertiseLog, "Configured node_ip: {}", advertise_optional_text(config.node_ip));
  VLOG_INFO(kAdvertiseLog, "Configured public_endpoint: {}", advertise_optional_text(config.public_endpoint));

  const std::string_view endpoint =
      config.public_endpoint ? util::trim_white_space(*config.public_endpoint) : std::string_view{};
  if (!endpoint.empty()) {
    const auto pieces = network::split_endpoint_text(endpoint);
    const std::string host(pieces[0]);
    out.advertised_udp_port = network::endpoint_piece_port(pieces, 1, config.udp_port);
    out.advertised_quic_port = network::endpoint_piece_port(pieces, 2, config.port);
    if (network::IpAddr::parse(host)) {
      out.advertised_ip = host;
    } else {
      auto resolve = [&sources, host, port = out.advertised_udp_port] { return sources.resolve(host, port); };
      auto resolved = co_await runtime::run_blocking(std::move(resolve));
      out.advertised_ip = resolved.value_or(kAdvertiseLoopback);
    }
    VLOG_INFO(kAdvertiseLog, "🌐 Using public_endpoint advertisement: host={} udp={} quic={} (raw='{}')", host,
              out.advertised_udp_port, out.advertised_quic_port, endpoint);
  } else {
    out.advertised_udp_port = config.udp_port;
    out.advertised_quic_port = config.port;
    if (config.node_ip) {
      VLOG_INFO(kAdvertiseLog, "Using configured node_ip: {}", *config.node_ip);
      out.advertised_ip = network::IpAddr::parse(*config.node_ip) ? *config.node_ip : kAdvertiseLoopback;
    } else {
      VLOG_INFO(kAdvertiseLog, "No node_ip configured, determining public IP...");
      auto discovering = sources.discover();
      auto found = co_await std::move(discovering);
      out.advertised_ip = found ? *found : std::string(kAdvertiseLoopback);
    }
  }
  out.advertised_address = fmt::format("{}:{}", out.advertised_ip, out.advertised_udp_port);
  VLOG_INFO(kAdvertiseLog, "📣 Advertised Address: {} (quic={}) | bind=0.0.0.0:{} (quic) / 0.0.0.0:{} (udp)",
            out.advertised_address, out.advertised_quic_port, config.port, config.udp_port);
  out.bind_ip = sources.env("VELTA_NET_BIND_IP").value_or("0.0.0.0");
  out.quic_bind_address = fmt::format("{}:{}", out.bind_ip, config.port);
  co_return out;
}

}  // namespace velta::startup
