#pragma once
// A socket address: an IPv4 or IPv6 address with a port (IPv6 keeps its scope id; flow
// information is always 0 here). Text forms: "10.0.0.5:8001", "[::1]:8001".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "util/result.hpp"

namespace velta::network {

struct SocketAddr {
  boost::asio::ip::address ip;
  std::uint16_t port = 0;

  bool operator==(const SocketAddr&) const = default;

  // "ip:port", IPv6 in brackets.
  std::string to_string() const;
  // Parses "ip:port" / "[ipv6]:port"; empty for anything else.
  static std::optional<SocketAddr> parse(std::string_view text);
};

// SocketAddr::parse with the parser's message on failure: "invalid socket address syntax".
Result<SocketAddr, std::string> parse_socket_addr(std::string_view text);

// "Some(addr)" or "None", as peer log lines print an optional address.
std::string debug_optional(const std::optional<SocketAddr>& addr);

}  // namespace velta::network
