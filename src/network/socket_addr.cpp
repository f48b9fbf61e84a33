#include "network/socket_addr.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "network/socket_addr_asio.hpp"
#include "util/env.hpp"

namespace velta::network {

IpAddr IpAddr::v4(const V4Bytes& bytes) {
  IpAddr ip;
  std::copy(bytes.begin(), bytes.end(), ip.bytes_.begin());
  return ip;
}

IpAddr IpAddr::v6(const V6Bytes& bytes, std::uint32_t scope_id) {
  IpAddr ip;
  ip.bytes_ = bytes;
  ip.scope_id_ = scope_id;
  ip.v6_ = true;
  return ip;
}

IpAddr::V4Bytes IpAddr::v4_bytes() const {
  V4Bytes out{};
  if (!v6_) std::copy_n(bytes_.begin(), out.size(), out.begin());
  return out;
}

IpAddr::V6Bytes IpAddr::v6_bytes() const { return v6_ ? bytes_ : V6Bytes{}; }

std::string IpAddr::to_string() const { return to_asio_address(*this).to_string(); }

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return ip_addr_from(address);
}

boost::asio::ip::address to_asio_address(const IpAddr& ip) {
  if (ip.is_v4()) return boost::asio::ip::address_v4(ip.v4_bytes());
  return boost::asio::ip::address_v6(ip.v6_bytes(), ip.scope_id());
}

IpAddr ip_addr_from(const boost::asio::ip::address& address) {
  if (address.is_v4()) return IpAddr::v4(address.to_v4().to_bytes());
  const auto v6 = address.to_v6();
  return IpAddr::v6(v6.to_bytes(), static_cast<std::uint32_t>(v6.scope_id()));
}

std::string SocketAddr::to_string() const {
  return ip.is_v6() ? fmt::format("[{}]:{}", ip.to_string(), port) : fmt::format("{}:{}", ip.to_string(), port);
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const auto port = util::parse_unsigned<std::uint16_t>(text.substr(colon + 1));
  if (!port || (!text.substr(colon + 1).empty() && text[colon + 1] == '+')) return std::nullopt;
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  auto ip = IpAddr::parse(host);
  if (!ip || ip->is_v6() != bracketed) return std::nullopt;
  return SocketAddr{*ip, *port};
}

Result<SocketAddr, std::string> parse_socket_addr(std::string_view text) {
  auto parsed = SocketAddr::parse(text);
  if (!parsed) return Err(std::string("invalid socket address syntax"));
  return *parsed;
}

std::string debug_optional(const std::optional<SocketAddr>& addr) {
  return addr ? fmt::format("Some({})", addr->to_string()) : std::string("None");
}

}  // namespace velta::network
