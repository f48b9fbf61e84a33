#include "network/address_helpers.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "network/private_ranges.hpp"
#include "network/socket_addr_asio.hpp"
#include "util/env.hpp"

namespace velta::network {
namespace {

std::optional<IpAddr> addr_helper_ip_of(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    IpAddr::V4Bytes bytes{};
    std::memcpy(bytes.data(), &in->sin_addr, bytes.size());
    return IpAddr::v4(bytes);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    IpAddr::V6Bytes bytes{};
    std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
    return IpAddr::v6(bytes, in6->sin6_scope_id);
  }
  return std::nullopt;
}

std::optional<IpAddr> addr_helper_parse_ip(const std::optional<std::string>& text) {
  return text ? IpAddr::parse(*text) : std::nullopt;
}

bool addr_helper_private(const IpAddr& ip) { return in_private_ranges(to_asio_address(ip)); }

}  // namespace

EnvRead process_env_read() {
  return [](const char* name) { return util::env_text(name); };
}

std::optional<IpAddr> public_ip_override(const EnvRead& env) {
  if (auto ip = addr_helper_parse_ip(env("NODE_PUBLIC_IP"))) return ip;
  return addr_helper_parse_ip(env("NODE_IP"));
}

std::optional<IpAddr> outbound_local_ip(std::string_view target) {
  const auto to = SocketAddr::parse(target);
  if (!to || !to->ip.is_v4()) return std::nullopt;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<IpAddr> out;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(to->port);
  const auto bytes = to->ip.v4_bytes();
  std::memcpy(&remote.sin_addr, bytes.data(), bytes.size());
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
    out = addr_helper_ip_of(reinterpret_cast<const sockaddr*>(&local));
  }
  ::close(fd);
  return out;
}

std::optional<IpAddr> outbound_interface_ip() { return outbound_local_ip(kOutboundInterfaceTarget); }

IpAddr choose_lan_interface_ip(const std::vector<InterfaceAddress>& interfaces) {
  for (const bool v4 : {true, false}) {
    for (const bool want_public : {true, false}) {
      for (const auto& entry : interfaces) {
        if (entry.loopback || entry.ip.is_v4() != v4) continue;
        if (want_public && addr_helper_private(entry.ip)) continue;
        return entry.ip;
      }
    }
  }
  return *IpAddr::parse("127.0.0.1");
}

std::optional<IpAddr> lan_interface_ip() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<InterfaceAddress> interfaces;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    auto ip = addr_helper_ip_of(it->ifa_addr);
    if (!ip) continue;
    interfaces.push_back(InterfaceAddress{*ip, (it->ifa_flags & IFF_LOOPBACK) != 0});
  }
  ::freeifaddrs(list);
  return choose_lan_interface_ip(interfaces);
}

std::vector<IpAddr> resolve_all_addresses(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return {};
  std::vector<IpAddr> out;
  for (const addrinfo* it = found; it != nullptr; it = it->ai_next) {
    auto ip = addr_helper_ip_of(it->ai_addr);
    if (ip && std::find(out.begin(), out.end(), *ip) == out.end()) out.push_back(*ip);
  }
  ::freeaddrinfo(found);
  return out;
}

std::optional<IpAddr> resolve_first_address(const std::string& host, std::uint16_t port) {
  auto all = resolve_all_addresses(host, port);
  if (all.empty()) return std::nullopt;
  return all.front();
}

std::vector<std::string_view> split_endpoint_text(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t colon = text.find(':', start);
    pieces.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) return pieces;
    start = colon + 1;
  }
}

std::uint16_t endpoint_piece_port(const std::vector<std::string_view>& pieces, std::size_t index,
                                  std::uint16_t fallback) {
  if (index >= pieces.size()) return fallback;
  return util::parse_unsigned<std::uint16_t>(pieces[index]).value_or(fallback);
}

std::optional<PublicEndpoint> parse_public_endpoint(std::string_view text, std::uint16_t default_udp_port,
                                                    std::uint16_t default_quic_port, const HostResolver& resolve) {
  const std::vector<std::string_view> pieces = split_endpoint_text(text);
  PublicEndpoint endpoint;
  endpoint.udp_port = endpoint_piece_port(pieces, 1, default_udp_port);
  endpoint.quic_port = endpoint_piece_port(pieces, 2, default_quic_port);
  const std::string host(pieces[0]);
  if (auto ip = IpAddr::parse(host)) {
    endpoint.ip = *ip;
  } else {
    auto resolved = resolve ? resolve(host, endpoint.udp_port) : std::nullopt;
    if (!resolved) return std::nullopt;
    endpoint.ip = *resolved;
  }
  return endpoint;
}

std::string_view host_part(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  return colon == std::string_view::npos ? text : text.substr(0, colon);
}

bool is_local_or_private_host(std::string_view text) {
  std::string_view host = host_part(text);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  if (util::equals_ignore_ascii_case(host, "localhost")) return true;
  const auto ip = IpAddr::parse(host);
  if (!ip) return false;
  if (ip->is_v6()) return *ip == *IpAddr::parse("::1");
  const auto b = ip->v4_bytes();
  return b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) || (b[0] == 192 && b[1] == 168) ||
         (b[0] == 172 && b[1] >= 16 && b[1] <= 31);
}

}  // namespace velta::network
