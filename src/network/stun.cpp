#include "network/stun.hpp"

#include <algorithm>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "crypto/random.hpp"
#include "network/socket_addr_asio.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/timer.hpp"
#include "util/env.hpp"
#include "util/log.hpp"

namespace velta::network {
namespace {

constexpr const char* kStunLog = "velta_blockchain::network::stun";
constexpr std::uint16_t kStunBindingRequest = 0x0001;
constexpr std::uint16_t kStunBindingSuccess = 0x0101;
constexpr std::uint16_t kStunAttrMappedAddress = 0x0001;
constexpr std::uint16_t kStunAttrXorMappedAddress = 0x0020;
constexpr std::size_t kStunMaxDatagram = 1500;

std::uint16_t stun_be16(ByteView b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
std::uint32_t stun_be32(ByteView b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}
void stun_put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void stun_put32(Bytes& out, std::uint32_t v) {
  stun_put16(out, static_cast<std::uint16_t>(v >> 16));
  stun_put16(out, static_cast<std::uint16_t>(v));
}

// The address value of a (XOR-)MAPPED-ADDRESS attribute; `mask` is the cookie followed by the
// transaction id for the XOR form, zeros otherwise.
std::optional<SocketAddr> stun_address_value(ByteView value, const std::array<std::uint8_t, 16>& mask) {
  if (value.size() < 4) return std::nullopt;
  const std::uint8_t family = value[1];
  const auto port = static_cast<std::uint16_t>(stun_be16(value, 2) ^ ((mask[0] << 8) | mask[1]));
  if (family == 0x01 && value.size() == 8) {
    IpAddr::V4Bytes bytes{};
    for (std::size_t i = 0; i < 4; ++i) bytes[i] = value[4 + i] ^ mask[i];
    return SocketAddr{IpAddr::v4(bytes), port};
  }
  if (family == 0x02 && value.size() == 20) {
    IpAddr::V6Bytes bytes{};
    for (std::size_t i = 0; i < 16; ++i) bytes[i] = value[4 + i] ^ mask[i];
    return SocketAddr{IpAddr::v6(bytes), port};
  }
  return std::nullopt;
}

// Sends the request and reads datagrams until the server's matching answer; a socket error
// is thrown.
runtime::Task<SocketAddr> stun_exchange(boost::asio::ip::udp::socket& socket, boost::asio::ip::udp::endpoint remote,
                                        Bytes request, StunTransactionId id) {
  auto sending = socket.async_send_to(boost::asio::buffer(request), remote, boost::asio::use_awaitable);
  co_await std::move(sending);
  std::array<std::uint8_t, kStunMaxDatagram> buffer{};
  for (;;) {
    boost::asio::ip::udp::endpoint from;
    auto receiving = socket.async_receive_from(boost::asio::buffer(buffer), from, boost::asio::use_awaitable);
    const std::size_t n = co_await std::move(receiving);
    if (from != remote) continue;
    if (auto mapped = parse_stun_binding_response(ByteView(buffer.data(), n), id)) co_return *mapped;
  }
}

}  // namespace

Bytes stun_binding_request(const StunTransactionId& id) {
  Bytes out;
  out.reserve(kStunHeaderLen);
  stun_put16(out, kStunBindingRequest);
  stun_put16(out, 0);
  stun_put32(out, kStunMagicCookie);
  out.insert(out.end(), id.begin(), id.end());
  return out;
}

std::optional<SocketAddr> parse_stun_binding_response(ByteView datagram, const StunTransactionId& id) {
  if (datagram.size() < kStunHeaderLen) return std::nullopt;
  if (stun_be16(datagram, 0) != kStunBindingSuccess) return std::nullopt;
  const std::size_t length = stun_be16(datagram, 2);
  if (length % 4 != 0 || kStunHeaderLen + length != datagram.size()) return std::nullopt;
  if (stun_be32(datagram, 4) != kStunMagicCookie) return std::nullopt;
  if (!std::equal(id.begin(), id.end(), datagram.begin() + 8)) return std::nullopt;

  std::array<std::uint8_t, 16> xor_mask{};
  for (std::size_t i = 0; i < 4; ++i) xor_mask[i] = static_cast<std::uint8_t>(kStunMagicCookie >> (24 - 8 * i));
  std::copy(id.begin(), id.end(), xor_mask.begin() + 4);
  const std::array<std::uint8_t, 16> no_mask{};

  std::optional<SocketAddr> xor_mapped;
  std::optional<SocketAddr> mapped;
  std::size_t at = kStunHeaderLen;
  while (at + 4 <= datagram.size()) {
    const std::uint16_t type = stun_be16(datagram, at);
    const std::size_t value_len = stun_be16(datagram, at + 2);
    const std::size_t padded = (value_len + 3) & ~std::size_t{3};
    if (at + 4 + padded > datagram.size()) return std::nullopt;
    const ByteView value = datagram.subspan(at + 4, value_len);
    if (type == kStunAttrXorMappedAddress && !xor_mapped) xor_mapped = stun_address_value(value, xor_mask);
    if (type == kStunAttrMappedAddress && !mapped) mapped = stun_address_value(value, no_mask);
    at += 4 + padded;
  }
  return xor_mapped ? xor_mapped : mapped;
}

runtime::Task<Result<SocketAddr, StunFailure>> stun_binding_query(SocketAddr server, runtime::Duration timeout) {
  namespace ip = boost::asio::ip;
  auto executor = co_await boost::asio::this_coro::executor;
  const ip::udp::endpoint remote = to_endpoint<ip::udp>(server);
  ip::udp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(remote.protocol(), ec);
  if (!ec) socket.bind(ip::udp::endpoint(remote.protocol(), 0), ec);
  if (ec) co_return Err(StunFailure{false, ec.message()});

  const auto id = crypto::random_array<12>();
  std::optional<Result<SocketAddr, runtime::Elapsed>> outcome;
  std::string failure;
  try {
    auto bounded = runtime::with_timeout(stun_exchange(socket, remote, stun_binding_request(id), id), timeout);
    outcome.emplace(co_await std::move(bounded));
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    failure = e.code().message();
  }
  if (!outcome) co_return Err(StunFailure{false, failure});
  if (!*outcome) co_return Err(StunFailure{true, "timed out"});
  co_return **outcome;
}

std::vector<SocketAddr> resolve_stun_server(const std::string& server) {
  if (auto direct = SocketAddr::parse(server)) return {*direct};
  const std::size_t colon = server.rfind(':');
  if (colon == std::string::npos) return {};
  const auto port = util::parse_unsigned<std::uint16_t>(std::string_view(server).substr(colon + 1));
  if (!port) return {};
  std::vector<SocketAddr> out;
  for (const auto& ip : resolve_all_addresses(server.substr(0, colon), *port)) out.push_back(SocketAddr{ip, *port});
  return out;
}

bool stun_disabled_by_env(const EnvRead& env) {
  const auto value = env("DISABLE_STUN");
  return value && (*value == "1" || util::equals_ignore_ascii_case(*value, "true"));
}

StunSettings default_stun_settings() {
  StunSettings settings;
  settings.servers.assign(kDefaultStunServers.begin(), kDefaultStunServers.end());
  return settings;
}

runtime::Task<SocketAddr> resolve_public_addr(std::shared_ptr<const StunSettings> settings, SocketAddr fallback,
                                              StunResolverDeps deps) {
  const SocketAddr local = fallback;
  if (deps.env("FAST_TEST")) {
    VLOG_INFO(kStunLog, "FAST_TEST: skipping STUN resolver; returning local address {}", local.to_string());
    co_return local;
  }
  if (stun_disabled_by_env(deps.env)) {
    VLOG_INFO(kStunLog, "DISABLE_STUN set – skipping STUN resolver; returning local address {}", local.to_string());
    co_return local;
  }
  const auto timeout = std::chrono::seconds(settings->query_timeout_secs);
  for (const std::string& server : settings->servers) {
    for (std::uint32_t attempt = 1; attempt <= settings->max_retries; ++attempt) {
      auto lookup = [&deps, server] { return deps.lookup(server); };
      const std::vector<SocketAddr> addresses = co_await runtime::run_blocking(std::move(lookup));
      if (addresses.empty()) {
        VLOG_ERROR(kStunLog, "STUN {} attempt {} failed: {}", server, attempt, "could not resolve to any address");
        continue;
      }
      auto querying = deps.query(addresses.front(), timeout);
      auto answer = co_await std::move(querying);
      if (answer) {
        VLOG_INFO(kStunLog, "Resolved {} via {}", answer->to_string(), server);
        co_return *answer;
      }
      if (answer.error().timed_out) {
        VLOG_ERROR(kStunLog, "STUN {} attempt {} timed out", server, attempt);
      } else {
        VLOG_ERROR(kStunLog, "STUN {} attempt {} failed: {}", server, attempt, answer.error().text);
      }
    }
  }
  VLOG_ERROR(kStunLog, "All STUN servers failed; falling back to {}", local.to_string());
  co_return local;
}

}  // namespace velta::network
