#include "http/client.hpp"

#include <charconv>
#include <chrono>
#include <deque>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "runtime/timer.hpp"

namespace velta::http {

namespace {

namespace client_asio = boost::asio;
namespace client_bhttp = boost::beast::http;
using client_tcp = client_asio::ip::tcp;

std::string client_host_port(const HttpUrl& url) {
  const bool v6 = url.host.find(':') != std::string::npos;
  return (v6 ? "[" + url.host + "]" : url.host) + ":" + std::to_string(url.port);
}

}  // namespace

struct HttpClient::Pool {
  mutable std::mutex mutex;
  std::map<std::string, std::deque<client_tcp::socket>> idle;

  std::optional<client_tcp::socket> take(const std::string& key, const client_asio::any_io_executor& ex) {
    std::lock_guard lock(mutex);
    auto it = idle.find(key);
    if (it == idle.end()) return std::nullopt;
    // A socket is reused only on the context it was opened on.
    for (auto s = it->second.begin(); s != it->second.end(); ++s) {
      if (&client_asio::query(s->get_executor(), client_asio::execution::context) ==
          &client_asio::query(ex, client_asio::execution::context)) {
        client_tcp::socket socket = std::move(*s);
        it->second.erase(s);
        if (it->second.empty()) idle.erase(it);
        return socket;
      }
    }
    return std::nullopt;
  }

  void give_back(const std::string& key, client_tcp::socket socket, std::size_t max_idle) {
    std::lock_guard lock(mutex);
    auto& list = idle[key];
    if (list.size() >= max_idle) return;  // closed when it goes out of scope
    list.push_back(std::move(socket));
  }
};

Result<HttpUrl> parse_http_url(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (url.substr(0, scheme.size()) != scheme) return Err("unsupported URL scheme: " + std::string(url));
  std::string_view rest = url.substr(scheme.size());
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  HttpUrl out;
  out.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return Err("invalid URL host: " + std::string(url));
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Err("invalid URL host: " + std::string(url));
      port_text = after.substr(1);
    }
  } else {
    const auto colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (out.host.empty()) return Err("invalid URL host: " + std::string(url));
  if (!port_text.empty() || authority.find(':') != std::string_view::npos) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || value > 65535 || port_text.empty()) {
      return Err("invalid URL port: " + std::string(url));
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  return out;
}

std::string status_text(std::uint16_t status) {
  const auto reason = client_bhttp::obsolete_reason(static_cast<client_bhttp::status>(status));
  return std::to_string(status) + " " + std::string(reason.data(), reason.size());
}

Result<std::shared_ptr<HttpClient>> HttpClient::create(ClientOptions options) {
  if (options.total_timeout <= runtime::Duration::zero()) return Err("HTTP client needs a positive total time-out");
  return std::make_shared<HttpClient>(options, std::make_shared<Pool>());
}

std::size_t HttpClient::idle_connections(const std::string& host_port) const {
  std::lock_guard lock(pool_->mutex);
  auto it = pool_->idle.find(host_port);
  return it == pool_->idle.end() ? 0 : it->second.size();
}

namespace {

struct ClientExchange {
  ClientReply reply;
  bool keep_alive = false;
};

runtime::Task<ClientExchange> client_exchange(client_tcp::socket& socket, const HttpUrl& url, const std::string& content_type,
                                              const std::string& body) {
  client_bhttp::request<client_bhttp::string_body> request{client_bhttp::verb::post, url.target, 11};
  request.set(client_bhttp::field::host, client_host_port(url));
  request.set(client_bhttp::field::content_type, content_type);
  request.keep_alive(true);
  request.body() = body;
  request.prepare_payload();
  co_await client_bhttp::async_write(socket, request, client_asio::use_awaitable);
  boost::beast::flat_buffer buffer;
  client_bhttp::response_parser<client_bhttp::string_body> parser;
  parser.body_limit(16 * 1024 * 1024);
  co_await client_bhttp::async_read(socket, buffer, parser, client_asio::use_awaitable);
  auto& response = parser.get();
  ClientExchange out;
  out.reply.status = static_cast<std::uint16_t>(response.result_int());
  out.reply.reason = std::string(response.reason());
  out.reply.body = std::move(response.body());
  out.keep_alive = response.keep_alive() && buffer.size() == 0;
  co_return out;
}

runtime::Task<ClientReply> client_request(std::shared_ptr<HttpClient::Pool> pool, std::size_t max_idle, HttpUrl url,
                                          std::string content_type, std::shared_ptr<const std::string> body) {
  auto ex = co_await client_asio::this_coro::executor;
  const std::string key = client_host_port(url);
  // A pooled connection the peer closed meanwhile fails at once: retried on a fresh one.
  if (auto pooled = pool->take(key, ex)) {
    client_tcp::socket socket = std::move(*pooled);
    std::optional<ClientExchange> done;
    try {
      done = co_await client_exchange(socket, url, content_type, *body);
    } catch (const boost::system::system_error& e) {
      if (e.code() == client_asio::error::operation_aborted) throw;
    }
    if (done) {
      if (done->keep_alive) pool->give_back(key, std::move(socket), max_idle);
      co_return std::move(done->reply);
    }
  }
  client_tcp::resolver resolver(ex);
  auto endpoints = co_await resolver.async_resolve(url.host, std::to_string(url.port), client_asio::use_awaitable);
  client_tcp::socket socket(ex);
  co_await client_asio::async_connect(socket, endpoints, client_asio::use_awaitable);
  socket.set_option(client_tcp::no_delay(true));
  ClientExchange done = co_await client_exchange(socket, url, content_type, *body);
  if (done.keep_alive) pool->give_back(key, std::move(socket), max_idle);
  co_return std::move(done.reply);
}

}  // namespace

runtime::Task<Result<ClientReply>> HttpClient::post(std::string url, std::string content_type,
                                                    std::shared_ptr<const std::string> body) {
  auto parsed = parse_http_url(url);
  if (!parsed) co_return Err(parsed.error());
  const auto timeout = options_.total_timeout;
  std::optional<Result<ClientReply, runtime::Elapsed>> outcome;
  try {
    outcome.emplace(co_await runtime::with_timeout(
        client_request(pool_, options_.max_idle_per_host, std::move(*parsed), std::move(content_type), std::move(body)),
        timeout));
  } catch (const boost::system::system_error& e) {
    if (e.code() == client_asio::error::operation_aborted) throw;
    co_return Err("error sending request for url (" + url + "): " + e.code().message());
  }
  if (!*outcome) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    co_return Err("request timed out after " + std::to_string(ms) + " ms");
  }
  co_return std::move(**outcome);
}

}  // namespace velta::http
