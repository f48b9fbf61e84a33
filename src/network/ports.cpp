#include "network/ports.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "util/env.hpp"
#include "util/log.hpp"

namespace velta::network {
namespace {

constexpr const char* kPorts = kPortsLogTarget;

// A port key counts when it holds an integer 0..65535; anything else (a larger number
// included, which is never wrapped) gives the default.
std::uint16_t requested_port(const nlohmann::json& config, const char* key, std::uint16_t fallback) {
  if (!config.is_object()) return fallback;
  auto it = config.find(key);
  if (it == config.end() || !it->is_number_integer()) return fallback;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v <= std::numeric_limits<std::uint16_t>::max() ? static_cast<std::uint16_t>(v) : fallback;
  }
  const auto v = it->get<std::int64_t>();
  return v >= 0 && v <= std::numeric_limits<std::uint16_t>::max() ? static_cast<std::uint16_t>(v) : fallback;
}

void apply_port_override(const char* var, std::uint16_t& port) {
  auto text = util::env_text(var);
  if (!text) return;
  auto value = util::parse_unsigned<std::uint16_t>(*text);
  if (!value || *value == port) return;
  VLOG_INFO(kPorts, "🔧 (allocate_ports early) {} env {} replacing config {}", var, *value, port);
  port = *value;
}

bool is_reserved(std::uint16_t port, const std::vector<std::uint16_t>& reserved) {
  return std::find(reserved.begin(), reserved.end(), port) != reserved.end();
}

// Binds a test socket of `kind` and closes it at once.
Result<void, BindError> try_bind_and_close(std::uint16_t port, SocketKind kind) {
  auto fd = bind_host_port(net_bind_host(), port, kind);
  if (!fd) return Err(std::move(fd.error()));
  return {};
}

Result<std::uint16_t> allocate_http_port(std::uint16_t http, const std::vector<std::uint16_t>& reserved) {
  if (is_port_available(http, "tcp", reserved)) {
    auto bound = try_bind_and_close(http, SocketKind::tcp_listener);
    if (bound) {
      VLOG_INFO(kPorts, "✅ Assigned HTTP port: {}", http);
      return http;
    }
    VLOG_WARN(kPorts, "⚠️ HTTP port {} unavailable: {}. Trying fallback ports...", http, bound.error().text);
  } else {
    VLOG_WARN(kPorts, "⚠️ HTTP port {} reserved or unavailable. Trying fallback ports...", http);
  }
  for (std::uint16_t fallback : HTTP_FALLBACK_PORTS) {
    if (!is_port_available(fallback, "tcp", reserved)) continue;
    if (try_bind_and_close(fallback, SocketKind::tcp_listener)) {
      VLOG_INFO(kPorts, "✅ Fallback HTTP port assigned: {}", fallback);
      return fallback;
    }
    VLOG_WARN(kPorts, "⚠️ Fallback port {} unavailable, trying next...", fallback);
  }
  VLOG_ERROR(kPorts, "❌ No available HTTP ports found in fallback range");
  return Err(fmt::format("HTTP port {} and all fallback ports unavailable", http));
}

// A QUIC or gossip port that could not be kept: in strict mode the allocation fails;
// otherwise the caller searches. `bind_error` is empty when the availability test failed.
std::optional<std::string> refuse_if_strict(std::string_view label, std::uint16_t port, bool strict,
                                            const std::optional<std::string>& bind_error) {
  if (bind_error) {
    if (strict) {
      std::string error = fmt::format("{} port {} unavailable and strict_ports=true; not changing port: {}", label,
                                      port, *bind_error);
      VLOG_ERROR(kPorts, "❌ {}", error);
      return error;
    }
    VLOG_WARN(kPorts, "⚠️ {} port {} unavailable: {}. Finding next available...", label, port, *bind_error);
    return std::nullopt;
  }
  if (strict) {
    std::string error = fmt::format("{} port {} reserved/unavailable and strict_ports=true; not changing port", label,
                                    port);
    VLOG_ERROR(kPorts, "❌ {}", error);
    return error;
  }
  VLOG_WARN(kPorts, "⚠️ {} port {} reserved or unavailable. Finding next available...", label, port);
  return std::nullopt;
}

Result<std::uint16_t> allocate_quic_port(std::uint16_t quic, bool strict, const std::vector<std::uint16_t>& reserved) {
  std::optional<std::string> bind_error;
  if (is_port_available(quic, "quic", reserved)) {
    auto bound = try_bind_and_close(quic, SocketKind::udp);
    if (bound) {
      VLOG_INFO(kPorts, "✅ Assigned QUIC port: {}", quic);
      return quic;
    }
    bind_error = std::move(bound.error().text);
  }
  if (auto refused = refuse_if_strict("QUIC", quic, strict, bind_error)) return Err(std::move(*refused));
  return find_quic_port(quic, reserved);
}

Result<std::uint16_t> allocate_gossip_port(std::uint16_t udp, bool strict, const std::vector<std::uint16_t>& reserved,
                                           std::shared_ptr<GossipUdpSocket>& slot_socket) {
  std::optional<std::string> bind_error;
  if (is_port_available(udp, "udp", reserved)) {
    auto bound = bind_gossip_socket(net_bind_host(), udp);
    if (bound) {
      VLOG_INFO(kPorts, "✅ Disabled Windows UDP connreset on Gossip socket");
      slot_socket = *bound;
      VLOG_INFO(kPorts, "✅ Assigned and bound Gossip port: {}", udp);
      return udp;
    }
    if (bound.error().code == kBroadcastSwitchFailed) return Err(std::move(bound.error().text));
    bind_error = std::move(bound.error().text);
  }
  if (auto refused = refuse_if_strict("Gossip", udp, strict, bind_error)) return Err(std::move(*refused));
  return find_gossip_port(udp, reserved, slot_socket);
}

}  // namespace

PortRequest read_port_request(const nlohmann::json& config) {
  PortRequest req;
  req.ports.http = requested_port(config, "http_port", kDefaultHttpPort);
  req.ports.quic = requested_port(config, "port", kDefaultQuicPort);
  req.ports.udp = requested_port(config, "udp_port", kDefaultGossipPort);
  if (config.is_object()) {
    auto it = config.find("strict_ports");
    if (it != config.end() && it->is_boolean()) req.strict = it->get<bool>();
  }
  if (auto text = util::env_text("STRICT_PORTS");
      text && (*text == "0" || *text == "false" || *text == "False" || *text == "FALSE")) {
    req.strict = false;
    VLOG_INFO(kPorts, "🔧 STRICT_PORTS env override -> false (non-strict allocation)");
  }
  apply_port_override("HTTP_PORT", req.ports.http);
  apply_port_override("QUIC_PORT", req.ports.quic);
  apply_port_override("UDP_PORT", req.ports.udp);
  return req;
}

bool is_port_available(std::uint16_t port, const std::string& protocol, const std::vector<std::uint16_t>& reserved) {
  if (is_reserved(port, reserved)) {
    VLOG_WARN(kPorts, "⚠️ Port {} is reserved, marked unavailable", port);
    return false;
  }
  SocketKind kind;
  if (protocol == "tcp") {
    kind = SocketKind::tcp_listener;
  } else if (protocol == "udp" || protocol == "quic") {
    kind = SocketKind::udp;
  } else {
    VLOG_ERROR(kPorts, "❌ Unsupported protocol: {}", protocol);
    return false;
  }
  auto bound = try_bind_and_close(port, kind);
  if (bound) return true;
  VLOG_WARN(kPorts, "⚠️ Port {} ({}) unavailable: {}", port, protocol, bound.error().text);
  return false;
}

Result<std::uint16_t> find_quic_port(std::uint16_t start, const std::vector<std::uint16_t>& reserved) {
  const std::uint16_t first = std::max(start, kQuicRangeFirst);
  VLOG_INFO(kPorts, "🔍 Searching for QUIC port in range {}-{}", first, kQuicRangeLast);
  for (std::uint32_t p = first; p <= kQuicRangeLast; ++p) {
    const auto port = static_cast<std::uint16_t>(p);
    if (is_reserved(port, reserved)) {
      VLOG_WARN(kPorts, "⚠️ Port {} is reserved, skipping", port);
      continue;
    }
    if (!is_port_available(port, "quic", reserved)) continue;
    auto bound = try_bind_and_close(port, SocketKind::udp);
    if (bound) {
      VLOG_INFO(kPorts, "✅ Found available QUIC port: {}", port);
      return port;
    }
    VLOG_WARN(kPorts, "⚠️ Port {} unavailable: {}", port, bound.error().text);
  }
  VLOG_ERROR(kPorts, "❌ No available QUIC ports found in range {}-{}", kQuicRangeFirst, kQuicRangeLast);
  return Err(fmt::format("No available QUIC ports found in range {}-{}", kQuicRangeFirst, kQuicRangeLast));
}

Result<std::uint16_t> find_gossip_port(std::uint16_t start, const std::vector<std::uint16_t>& reserved,
                                       std::shared_ptr<GossipUdpSocket>& slot_socket) {
  const std::uint16_t first = std::max(start, kGossipRangeFirst);
  VLOG_INFO(kPorts, "🔍 Searching for gossip port in range {}-{}", first, kGossipRangeLast);
  for (std::uint32_t p = first; p <= kGossipRangeLast; ++p) {
    const auto port = static_cast<std::uint16_t>(p);
    if (is_reserved(port, reserved)) {
      VLOG_WARN(kPorts, "⚠️ Port {} is reserved, skipping", port);
      continue;
    }
    if (!is_port_available(port, "udp", reserved)) continue;
    auto bound = bind_gossip_socket(net_bind_host(), port);
    if (!bound) {
      if (bound.error().code == kBroadcastSwitchFailed) return Err(std::move(bound.error().text));
      VLOG_WARN(kPorts, "⚠️ Port {} unavailable: {}", port, bound.error().text);
      continue;
    }
    VLOG_INFO(kPorts, "✅ Disabled Windows UDP connreset on Gossip socket (fallback)");
    slot_socket = *bound;
    VLOG_INFO(kPorts, "✅ Assigned and bound Gossip port: {}", port);
    return port;
  }
  VLOG_ERROR(kPorts, "❌ No available gossip ports found in range {}-{}", kGossipRangeFirst, kGossipRangeLast);
  return Err(fmt::format("No available gossip ports found in range {}-{}", kGossipRangeFirst, kGossipRangeLast));
}

Result<AllocatedPorts> allocate_ports(const nlohmann::json& config, UdpSocketSlot& slot) {
  const PortRequest req = read_port_request(config);
  VLOG_INFO(kPorts, "🔍 Attempting to allocate ports: HTTP={}, QUIC={}, UDP(Gossip)={} (strict_ports={})",
            req.ports.http, req.ports.quic, req.ports.udp, req.strict);
  std::lock_guard bind_lock(PORT_BIND_LOCK());
  std::lock_guard slot_lock(slot.mutex);

  AllocatedPorts out = req.ports;
  const bool prebound = slot.socket != nullptr;
  if (prebound) {
    auto bound = local_port(slot.socket->native_handle());
    if (!bound) return Err(fmt::format("Failed to get UDP socket address: {}", bound.error()));
    VLOG_INFO(kPorts, "🔍 UDP_SOCKET bound to port {}", *bound);
    if (req.strict && *bound != req.ports.udp) {
      return Err(fmt::format(
          "Configured gossip UDP port {} does not match pre-bound UDP socket port {} and strict_ports=true",
          req.ports.udp, *bound));
    }
    out.udp = *bound;
    VLOG_INFO(kPorts, "✅ Reusing UDP socket on port {} for gossip", out.udp);
  }
  const std::vector<std::uint16_t> reserved;
  VLOG_INFO(kPorts, "🚫 Reserved ports: {}", reserved);

  auto http = allocate_http_port(req.ports.http, reserved);
  if (!http) return Err(std::move(http.error()));
  out.http = *http;
  auto quic = allocate_quic_port(req.ports.quic, req.strict, reserved);
  if (!quic) return Err(std::move(quic.error()));
  out.quic = *quic;
  if (!prebound) {
    auto udp = allocate_gossip_port(req.ports.udp, req.strict, reserved, slot.socket);
    if (!udp) return Err(std::move(udp.error()));
    out.udp = *udp;
  }
  VLOG_INFO(kPorts, "✅ Final allocated ports: HTTP={}, QUIC={}, UDP(Gossip)={}", out.http, out.quic, out.udp);
  return out;
}

Result<AllocatedPorts> allocate_ports(const nlohmann::json& config) { return allocate_ports(config, UDP_SOCKET()); }

}  // namespace velta::network
