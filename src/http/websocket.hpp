#pragma once
// A WebSocket connection handed to a route after the upgrade. One task reads and one writes, on
// the connection's strand; pings are answered by the WebSocket layer itself, and a close frame
// from the client ends reading.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <functional>
#include <memory>
#include <string>

#include "http/message.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"

namespace velta::http {

// The largest message the WebSocket layer reads whole; a larger one fails the connection.
inline constexpr std::size_t kWebSocketReadMessageMax = 1024 * 1024;

struct WsMessage {
  enum class Kind : std::uint8_t { text, binary };
  Kind kind = Kind::text;
  std::string payload;
};

struct WsReadEnd {
  bool closed = true;  // the client closed or the stream ended; false: a receive error
  std::string error;   // the receive error's text
};

class WebSocket {
 public:
  struct Impl;
  explicit WebSocket(std::unique_ptr<Impl> impl);
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;
  ~WebSocket();

  // The next text or binary message, or how reading ended.
  runtime::Task<Result<WsMessage, WsReadEnd>> read();
  // Sends one text frame; false when the socket cannot be written any more.
  runtime::Task<bool> write_text(std::string text);
  // Drops the connection without a close frame.
  void drop();

 private:
  std::unique_ptr<Impl> impl_;
};

// What a route does with an upgraded connection; the connection ends when it returns.
using UpgradeHandler = std::function<runtime::Task<void>(std::shared_ptr<WebSocket>, const Request&)>;

// Why `request` is not a WebSocket upgrade (RFC 6455 opening handshake): GET, a `connection`
// token "upgrade" and `upgrade` "websocket" (both in any case), `sec-websocket-version` 13 and
// a `sec-websocket-key`. Empty when it is one.
std::optional<Rejection> websocket_upgrade_refusal(const Request& request);

}  // namespace velta::http
