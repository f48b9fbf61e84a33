#include "network/peer_addresses.hpp"

#include <fmt/core.h>

#include "network/private_ranges.hpp"
#include "network/socket_addr_asio.hpp"

#include "util/debug_text.hpp"
#include "util/env.hpp"
#include "util/log.hpp"

namespace velta::network {

namespace {

bool v4_in(const boost::asio::ip::address_v4& ip, std::uint32_t network, int prefix) {
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (ip.to_uint() & mask) == (network & mask);
}

constexpr std::uint32_t v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return std::uint32_t{a} << 24 | std::uint32_t{b} << 16 | std::uint32_t{c} << 8 | d;
}

std::string with_port(std::string_view host, std::string_view port) { return fmt::format("{}:{}", host, port); }

// One piece: with the UDP port; two or three pieces: the first two; otherwise unchanged.
std::string endpoint_text(std::string_view value, std::uint16_t udp_port) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const auto colon = value.find(':', start);
    pieces.push_back(value.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (pieces.size() == 1) return with_port(pieces[0], std::to_string(udp_port));
  if (pieces.size() == 2 || pieces.size() == 3) return with_port(pieces[0], pieces[1]);
  return std::string(value);
}

std::optional<IpAddr> parse_ip(std::string_view text) { return IpAddr::parse(text); }

IpAddr without_scope(const IpAddr& ip) { return ip.without_scope(); }

}  // namespace

bool is_local_ip(const IpAddr& address) {
  const boost::asio::ip::address ip = to_asio_address(address);
  if (ip.is_v4()) {
    const auto a = ip.to_v4();
    return v4_in(a, v4(10, 0, 0, 0), 8) || v4_in(a, v4(127, 0, 0, 0), 8) || v4_in(a, v4(169, 254, 0, 0), 16) ||
           v4_in(a, v4(172, 16, 0, 0), 12) || v4_in(a, v4(192, 168, 0, 0), 16);
  }
  const auto a = ip.to_v6();
  return a.is_unspecified() || a.is_loopback();
}

bool is_dialable_public(const IpAddr& address) { return is_publicly_routable(to_asio_address(address)); }

std::optional<std::string> advertised_addr_for_peer(const IpAddr& peer_ip,
                                                    const std::optional<std::string>& advertised_quic_addr,
                                                    const HandshakeSettings& settings,
                                                    const std::optional<std::string>& confirmed_external_ip) {
  std::string port_text;
  if (advertised_quic_addr && advertised_quic_addr->find(':') != std::string::npos) {
    port_text = advertised_quic_addr->substr(advertised_quic_addr->rfind(':') + 1);
  } else {
    port_text = std::to_string(settings.configured_udp_port);
  }

  if (is_local_ip(peer_ip)) {
    if (settings.config_loaded && settings.config_node_ip && !settings.config_node_ip->empty()) {
      return with_port(*settings.config_node_ip, port_text);
    }
    return advertised_quic_addr;
  }
  if (settings.public_endpoint_env) {
    const auto trimmed = util::trim_ascii(*settings.public_endpoint_env);
    if (!trimmed.empty()) return endpoint_text(trimmed, settings.configured_udp_port);
  }
  if (settings.config_public_endpoint && !settings.config_public_endpoint->empty()) {
    return endpoint_text(*settings.config_public_endpoint, settings.configured_udp_port);
  }
  if (confirmed_external_ip) return with_port(*confirmed_external_ip, port_text);
  return advertised_quic_addr;
}

SocketAddr choose_dial_addr(const SocketAddr& observed, const std::optional<std::string>& advertised,
                            std::uint16_t port) {
  const std::optional<SocketAddr> parsed = advertised ? SocketAddr::parse(*advertised) : std::nullopt;
  SocketAddr out;
  out.port = port != 0 ? port : parsed ? parsed->port : observed.port;
  const bool use_advertised = parsed && is_dialable_public(observed.ip) && is_dialable_public(parsed->ip);
  out.ip = without_scope(use_advertised ? parsed->ip : observed.ip);
  return out;
}

bool bootstrap_key_matches_ip(std::string_view key, const IpAddr& ip) {
  constexpr std::string_view kPrefix = "bootstrap_";
  if (!key.starts_with(kPrefix)) return false;
  std::string_view rest = key.substr(kPrefix.size());
  const auto underscore = rest.rfind('_');
  std::string_view host = underscore == std::string_view::npos ? rest : rest.substr(0, underscore);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (auto parsed = parse_ip(host)) return without_scope(*parsed) == without_scope(ip);
  return false;
}

std::optional<ExternalAddrEvidence::Confirmation> ExternalAddrEvidence::record(
    std::string_view observed, const std::optional<std::string>& local_address) {
  if (observed.empty()) return std::nullopt;
  const auto colon = observed.rfind(':');
  std::string host(colon == std::string_view::npos ? observed : observed.substr(0, colon));
  Confirmation confirmation;
  {
    std::lock_guard lock(mutex_);
    auto it = reports_.find(host);
    if (it == reports_.end()) {
      if (reports_.size() >= kMaxHosts) return std::nullopt;
      it = reports_.emplace(host, 0).first;
    }
    if (it->second < UINT32_MAX) ++it->second;
    if (it->second < 2 || confirmed_) return std::nullopt;
    confirmed_ = host;
  }
  confirmation.host = std::move(host);
  confirmation.local_address = local_address;
  if (local_address) {
    confirmation.behind_nat = !local_address->empty() && *local_address != confirmation.host;
  } else {
    auto ip = parse_ip(confirmation.host);
    confirmation.behind_nat = ip && !is_local_ip(*ip);
  }
  VLOG_INFO(kHandshakeLogTarget, "🌐 [NAT-DETECT] Confirmed external IP: {} (behind_nat={}, local_advertised={})",
            confirmation.host, confirmation.behind_nat,
            confirmation.local_address ? "Some(" + util::debug_quote(*confirmation.local_address) + ")" : std::string("None"));
  return confirmation;
}

std::optional<std::string> ExternalAddrEvidence::confirmed_ip() const {
  std::lock_guard lock(mutex_);
  return confirmed_;
}

std::uint32_t ExternalAddrEvidence::report_count(const std::string& host) const {
  std::lock_guard lock(mutex_);
  auto it = reports_.find(host);
  return it == reports_.end() ? 0 : it->second;
}

std::size_t ExternalAddrEvidence::host_count() const {
  std::lock_guard lock(mutex_);
  return reports_.size();
}

ExternalAddrEvidence& external_addr_evidence() {
  static ExternalAddrEvidence evidence;
  return evidence;
}

std::optional<std::string> local_advertised_address(const HandshakeSettings& settings) {
  if (settings.node_ip_env) return settings.node_ip_env;
  if (settings.config_loaded && settings.config_node_ip) return settings.config_node_ip;
  return std::nullopt;
}

}  // namespace velta::network
