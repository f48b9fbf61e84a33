#include "sync/sync_http_client.hpp"

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "blockchain/block_json.hpp"
#include "runtime/timer.hpp"
#include "util/env.hpp"

namespace velta::sync {
namespace {

namespace sync_asio = boost::asio;
namespace sync_bhttp = boost::beast::http;
using sync_tcp = sync_asio::ip::tcp;

std::string_view sync_trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

// Host and port of "host", "host:port" or "[v6]:port"; port 80 when absent.
std::pair<std::string, std::string> sync_split_authority(std::string_view peer) {
  if (!peer.empty() && peer.front() == '[') {
    const auto close = peer.find(']');
    if (close != std::string_view::npos) {
      std::string_view rest = peer.substr(close + 1);
      return {std::string(peer.substr(1, close - 1)),
              rest.size() > 1 && rest.front() == ':' ? std::string(rest.substr(1)) : std::string("80")};
    }
  }
  const auto colon = peer.rfind(':');
  if (colon == std::string_view::npos || peer.find(':') != colon) return {std::string(peer), "80"};
  return {std::string(peer.substr(0, colon)), std::string(peer.substr(colon + 1))};
}

// Connects to one of `endpoints`, from the VELTA_HTTP_SYNC_BIND_IP address when that is set.
sync_asio::awaitable<void> sync_connect(sync_tcp::socket& socket, const sync_tcp::resolver::results_type& endpoints) {
  const auto bind_text = util::env_text("VELTA_HTTP_SYNC_BIND_IP");
  if (!bind_text || sync_trim(*bind_text).empty()) {
    co_await sync_asio::async_connect(socket, endpoints, sync_asio::use_awaitable);
    co_return;
  }
  const auto local = sync_asio::ip::make_address(std::string(sync_trim(*bind_text)));
  boost::system::error_code last = sync_asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    const auto remote = entry.endpoint();
    if (remote.address().is_v4() != local.is_v4()) continue;
    boost::system::error_code ec;
    if (socket.is_open()) socket.close(ec);
    socket.open(remote.protocol());
    socket.bind(sync_tcp::endpoint(local, 0));
    std::tie(ec) = co_await socket.async_connect(remote, sync_asio::as_tuple(sync_asio::use_awaitable));
    if (!ec) co_return;
    last = ec;
  }
  throw boost::system::system_error(last);
}

sync_asio::awaitable<SyncHttpReply> sync_exchange(std::string peer, std::string target, bool read_body,
                                                  std::size_t max_body) {
  auto executor = co_await sync_asio::this_coro::executor;
  auto [host, port] = sync_split_authority(peer);
  sync_tcp::resolver resolver(executor);
  auto endpoints = co_await resolver.async_resolve(host, port, sync_asio::use_awaitable);
  sync_tcp::socket socket(executor);
  co_await sync_connect(socket, endpoints);
  sync_bhttp::request<sync_bhttp::empty_body> request{sync_bhttp::verb::get, target, 11};
  request.set(sync_bhttp::field::host, peer);
  request.keep_alive(false);
  co_await sync_bhttp::async_write(socket, request, sync_asio::use_awaitable);
  boost::beast::flat_buffer buffer;
  SyncHttpReply reply;
  if (!read_body) {
    sync_bhttp::response_parser<sync_bhttp::empty_body> parser;
    co_await sync_bhttp::async_read_header(socket, buffer, parser, sync_asio::use_awaitable);
    reply.status = parser.get().result_int();
    co_return reply;
  }
  sync_bhttp::response_parser<sync_bhttp::string_body> parser;
  parser.body_limit(max_body);
  co_await sync_bhttp::async_read(socket, buffer, parser, sync_asio::use_awaitable);
  reply.status = parser.get().result_int();
  reply.body = std::move(parser.get().body());
  co_return reply;
}

runtime::Task<Result<SyncHttpReply>> sync_guarded_exchange(std::string peer, std::string target, bool read_body,
                                                           std::size_t max_body) {
  try {
    co_return co_await sync_exchange(std::move(peer), std::move(target), read_body, max_body);
  } catch (const boost::system::system_error& e) {
    if (runtime::is_cancellation(std::current_exception())) throw;
    if (e.code() == sync_bhttp::error::body_limit) co_return Err(fmt::format("response body exceeds {} bytes", max_body));
    co_return Err(e.code().message());
  }
}

runtime::Task<Result<std::vector<blockchain::Block>>> sync_fetch_blocks(std::string peer, std::string target,
                                                                       runtime::Duration timeout, const char* what) {
  auto reply = co_await sync_http_get(peer, std::move(target), timeout);
  if (!reply) co_return Err(fmt::format("{} fetch from {} failed: {}", what, peer, reply.error()));
  if (reply->status < 200 || reply->status > 299) co_return Err(fmt::format("Peer {} returned HTTP {}", peer, reply->status));
  auto blocks = blockchain::deserialize_block_list_json(std::string_view(reply->body));
  if (!blocks) co_return Err(fmt::format("failed to parse {} response from {}: {}", what, peer, blocks.error().to_string()));
  co_return std::move(*blocks);
}

}  // namespace

std::string normalize_sync_peer(std::string_view entry) {
  std::string_view text = sync_trim(entry);
  for (std::string_view scheme : {"http://", "https://"}) {
    if (text.starts_with(scheme)) {
      text.remove_prefix(scheme.size());
      break;
    }
  }
  if (const auto at = text.rfind('@'); at != std::string_view::npos) text = sync_trim(text.substr(at + 1));
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

std::string percent_encode_query(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

runtime::Task<Result<SyncHttpReply>> sync_http_get(std::string peer, std::string target, runtime::Duration timeout,
                                                   bool read_body, std::size_t max_body) {
  auto outcome = co_await runtime::with_timeout(sync_guarded_exchange(std::move(peer), std::move(target), read_body, max_body),
                                                timeout);
  if (!outcome) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    co_return Err(fmt::format("request timed out after {} ms", ms));
  }
  co_return std::move(*outcome);
}

runtime::Task<Result<std::vector<blockchain::Block>>> fetch_block_by_hash(std::string peer, std::string hash) {
  const std::string host = normalize_sync_peer(peer);
  co_return co_await sync_fetch_blocks(host, fmt::format("/api/block_by_hash?hash={}", percent_encode_query(hash)),
                                       BLOCK_BY_HASH_TIMEOUT, "block_by_hash");
}

runtime::Task<Result<std::vector<blockchain::Block>>> fetch_blocks_with_fallback(std::string peer, std::uint64_t from,
                                                                               std::uint64_t to) {
  const std::string host = normalize_sync_peer(peer);
  auto blocks = co_await sync_fetch_blocks(host, fmt::format("/api/blocks_by_slot?from={}&to={}", from, to),
                                           BLOCKS_BY_SLOT_TIMEOUT, "blocks_by_slot");
  if (!blocks) co_return Err(fmt::format("Peer {} could not provide blocks over HTTP or QUIC", host));
  co_return std::move(*blocks);
}

}  // namespace velta::sync
