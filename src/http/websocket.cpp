#include "http/websocket.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "http/websocket_upgrade.hpp"
#include "util/env.hpp"

namespace velta::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;

// Whether the comma-separated `list` holds `token`, ignoring ASCII case.
bool ws_header_has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    if (util::equals_ignore_ascii_case(util::trim_ascii(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

Rejection ws_refusal(std::string reason) { return Rejection{RejectionKind::bad_request, std::move(reason), {}}; }

}  // namespace

struct WebSocket::Impl {
  explicit Impl(asio::ip::tcp::socket socket) : ws(std::move(socket)) {}
  bws::stream<beast::tcp_stream> ws;
  beast::flat_buffer buffer;
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() = default;

runtime::Task<Result<WsMessage, WsReadEnd>> WebSocket::read() {
  impl_->buffer.clear();
  boost::system::error_code ec;
  co_await impl_->ws.async_read(impl_->buffer, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) runtime::throw_cancelled();
  if (ec == bws::error::closed || ec == asio::error::eof) co_return Err(WsReadEnd{true, {}});
  if (ec) co_return Err(WsReadEnd{false, ec.message()});
  WsMessage message;
  message.kind = impl_->ws.got_text() ? WsMessage::Kind::text : WsMessage::Kind::binary;
  message.payload = beast::buffers_to_string(impl_->buffer.data());
  impl_->buffer.clear();
  co_return message;
}

runtime::Task<bool> WebSocket::write_text(std::string text) {
  boost::system::error_code ec;
  impl_->ws.text(true);
  co_await impl_->ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) runtime::throw_cancelled();
  co_return !ec;
}

void WebSocket::drop() {
  boost::system::error_code ec;
  beast::get_lowest_layer(impl_->ws).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(impl_->ws).close();
}

std::optional<Rejection> websocket_upgrade_refusal(const Request& request) {
  if (request.method != "GET") return Rejection{RejectionKind::method_not_allowed, {}, {}};
  auto connection = request.header("connection");
  if (!connection || !ws_header_has_token(*connection, "upgrade")) {
    return ws_refusal("Connection header did not include 'upgrade'");
  }
  auto upgrade = request.header("upgrade");
  if (!upgrade || !util::equals_ignore_ascii_case(*upgrade, "websocket")) {
    return ws_refusal("Missing request header \"upgrade\"");
  }
  auto version = request.header("sec-websocket-version");
  if (!version || *version != "13") return ws_refusal("Missing request header \"sec-websocket-version\"");
  if (!request.header("sec-websocket-key")) return ws_refusal("Missing request header \"sec-websocket-key\"");
  return std::nullopt;
}

namespace detail {

runtime::Task<std::shared_ptr<WebSocket>> accept_websocket(asio::ip::tcp::socket socket, const Request& request) {
  auto impl = std::make_unique<WebSocket::Impl>(std::move(socket));
  beast::http::request<beast::http::empty_body> head{beast::http::verb::get, request.target, request.version};
  for (const auto& [name, value] : request.headers) head.insert(name, value);
  impl->ws.read_message_max(kWebSocketReadMessageMax);
  impl->ws.auto_fragment(false);
  beast::get_lowest_layer(impl->ws).expires_never();
  boost::system::error_code ec;
  co_await impl->ws.async_accept(head, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) runtime::throw_cancelled();
  if (ec) co_return nullptr;
  co_return std::make_shared<WebSocket>(std::move(impl));
}

}  // namespace detail
}  // namespace velta::http
