#pragma once
// The server's side of the upgrade: completes the handshake of `request` on `socket`.
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "http/websocket.hpp"

namespace velta::http::detail {

// The upgraded connection, or nothing when the handshake failed.
runtime::Task<std::shared_ptr<WebSocket>> accept_websocket(boost::asio::ip::tcp::socket socket, const Request& request);

}  // namespace velta::http::detail
