#pragma once
// A socket address: an IPv4 or IPv6 address with a port (IPv6 keeps its scope id; flow
// information is always 0 here). Text forms: "10.0.0.5:8001", "[::1]:8001".
// Plain bytes, no Asio: network/socket_addr_asio.hpp converts to and from Asio's types.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace velta::network {

// An IPv4 or IPv6 address; a default one is 0.0.0.0. Its text forms are Asio's.
class IpAddr {
 public:
  using V4Bytes = std::array<std::uint8_t, 4>;
  using V6Bytes = std::array<std::uint8_t, 16>;

  IpAddr() = default;
  static IpAddr v4(const V4Bytes& bytes);
  static IpAddr v6(const V6Bytes& bytes, std::uint32_t scope_id = 0);

  bool is_v4() const { return !v6_; }
  bool is_v6() const { return v6_; }
  // The four bytes of an IPv4 address (network order); zeros for IPv6.
  V4Bytes v4_bytes() const;
  // The sixteen bytes of an IPv6 address; zeros for IPv4.
  V6Bytes v6_bytes() const;
  std::uint32_t scope_id() const { return scope_id_; }
  // The same address with scope id 0.
  IpAddr without_scope() const {
    IpAddr copy = *this;
    copy.scope_id_ = 0;
    return copy;
  }

  // "10.0.0.5", "::1", "fe80::1%2".
  std::string to_string() const;
  // An IPv4 or IPv6 address text (no brackets, no port); empty for anything else.
  static std::optional<IpAddr> parse(std::string_view text);

  bool operator==(const IpAddr&) const = default;

 private:
  V6Bytes bytes_{};  // IPv4 in the first four
  std::uint32_t scope_id_ = 0;
  bool v6_ = false;
};

struct SocketAddr {
  IpAddr ip;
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
