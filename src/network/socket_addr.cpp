#include "network/socket_addr.hpp"

#include <charconv>

#include <fmt/core.h>

#include "util/env.hpp"

namespace velta::network {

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
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(std::string(host), ec);
  if (ec || ip.is_v6() != bracketed) return std::nullopt;
  return SocketAddr{ip, *port};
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
