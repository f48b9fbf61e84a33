#include "network/allocate_ports.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>
#include <system_error>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "util/env.hpp"
#include "util/log.hpp"

namespace velta::network {
namespace {

std::uint16_t configured_port(const nlohmann::json& config, const char* key) {
  if (!config.is_object()) return 0;
  auto it = config.find(key);
  if (it == config.end() || !it->is_number_unsigned()) return 0;
  const auto v = it->get<std::uint64_t>();
  return v <= std::numeric_limits<std::uint16_t>::max() ? static_cast<std::uint16_t>(v) : 0;
}

// Empty when `port` can be bound with `type` on 0.0.0.0; otherwise the system's error text.
std::string try_bind(int type, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::error_code(errno, std::generic_category()).message();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  std::string error;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    error = std::error_code(errno, std::generic_category()).message();
  }
  ::close(fd);
  return error;
}

}  // namespace

Result<AllocatedPorts> allocate_ports(const nlohmann::json& config) {
  AllocatedPorts ports;
  ports.http = util::env_unsigned<std::uint16_t>("HTTP_PORT", configured_port(config, "http_port"));
  ports.quic = util::env_unsigned<std::uint16_t>("QUIC_PORT", configured_port(config, "port"));
  ports.udp = util::env_unsigned<std::uint16_t>("UDP_PORT", configured_port(config, "udp_port"));
  if (auto e = try_bind(SOCK_STREAM, ports.http); !e.empty()) {
    return Err(fmt::format("HTTP port {} unavailable: {}", ports.http, e));
  }
  if (auto e = try_bind(SOCK_DGRAM, ports.quic); !e.empty()) {
    return Err(fmt::format("QUIC port {} unavailable: {}", ports.quic, e));
  }
  if (auto e = try_bind(SOCK_DGRAM, ports.udp); !e.empty()) {
    return Err(fmt::format("Gossip UDP port {} unavailable: {}", ports.udp, e));
  }
  VLOG_INFO("velta_blockchain", "✅ Final allocated ports: HTTP={}, QUIC={}, UDP(Gossip)={}", ports.http, ports.quic,
            ports.udp);
  return ports;
}

}  // namespace velta::network
