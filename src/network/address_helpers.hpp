#pragma once
// Local-address helpers: the operator's override of the public IP, the address the routing
// table picks towards a target, the best interface address, the public-endpoint parser, and
// the host part of an address text with its local-or-private test. None of them logs.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "network/socket_addr.hpp"

namespace velta::network {

// Built-in targets of address discovery: the IP-echo services (HTTPS, the reply body is the
// caller's address), the default STUN servers, and the connect targets of the outbound-route
// lookups (nothing is sent to them).
inline constexpr std::array<std::string_view, 3> kIpEchoServices{"https://api.ipify.org", "https://ifconfig.me/ip",
                                                                 "https://icanhazip.com"};
inline constexpr std::array<std::string_view, 3> kDefaultStunServers{
    "stun.l.google.com:19302", "stun1.l.google.com:19302", "stun2.l.google.com:19302"};
inline constexpr std::string_view kOutboundRouteTarget = "8.8.8.8:80";
inline constexpr std::string_view kOutboundInterfaceTarget = "8.8.8.8:53";

// Reads one environment variable (util::env_text in the node; tests hand in a table).
using EnvRead = std::function<std::optional<std::string>(const char* name)>;
EnvRead process_env_read();

// NODE_PUBLIC_IP when it parses as an IP address, else NODE_IP under the same rule (values are
// parsed unchanged, so a trailing blank spoils one).
std::optional<IpAddr> public_ip_override(const EnvRead& env);

// The local IP the routing table chooses towards `target` ("ip:port"): a UDP socket bound to
// 0.0.0.0:0 is connected (nothing is sent) and its local address read. None on any failure.
std::optional<IpAddr> outbound_local_ip(std::string_view target);
// outbound_local_ip towards a public address on port 53.
std::optional<IpAddr> outbound_interface_ip();

struct InterfaceAddress {
  IpAddr ip;
  bool loopback = false;
};
// The preferred address of `interfaces`: the first non-loopback IPv4 outside the private
// ranges, else the first non-loopback IPv4, else the same two for IPv6, else 127.0.0.1.
IpAddr choose_lan_interface_ip(const std::vector<InterfaceAddress>& interfaces);
// choose_lan_interface_ip over the host's interfaces; none only when they cannot be listed.
std::optional<IpAddr> lan_interface_ip();

// The system resolver: the first address of `host` (with `port`), none on error or no answer.
// Blocks: call it from the blocking pool.
using HostResolver = std::function<std::optional<IpAddr>(const std::string& host, std::uint16_t port)>;
std::optional<IpAddr> resolve_first_address(const std::string& host, std::uint16_t port);
// Every address of `host`, in resolver order (duplicates removed); empty on error.
std::vector<IpAddr> resolve_all_addresses(const std::string& host, std::uint16_t port);

// The pieces of an endpoint text split at every ':' (brackets get no special treatment).
std::vector<std::string_view> split_endpoint_text(std::string_view text);
// Piece `index` read as a port (decimal 0..65535, optional "+"); `fallback` when missing or
// unreadable.
std::uint16_t endpoint_piece_port(const std::vector<std::string_view>& pieces, std::size_t index,
                                  std::uint16_t fallback);

// "host[:udp[:quic]]": pieces split at every colon, further pieces ignored. A missing, empty or
// unreadable port (decimal 0..65535, optional "+") takes its default. A host that is no IP
// literal goes through `resolve`; no address gives none (so does an IPv6 literal, whose
// colons split it).
struct PublicEndpoint {
  std::uint16_t udp_port = 0;
  IpAddr ip;
  std::uint16_t quic_port = 0;
  bool operator==(const PublicEndpoint&) const = default;
};
std::optional<PublicEndpoint> parse_public_endpoint(std::string_view text, std::uint16_t default_udp_port,
                                                    std::uint16_t default_quic_port,
                                                    const HostResolver& resolve = resolve_first_address);

// The part of `text` before its last ':' (the whole text without one). No other parsing.
std::string_view host_part(std::string_view text);
// localhost in any case, IPv4 10/8, 127/8, 169.254/16, 172.16/12, 192.168/16, and IPv6 ::1
// (brackets stripped from the host part); false for names and every other address.
bool is_local_or_private_host(std::string_view text);

}  // namespace velta::network
