#include "http/websocket.hpp"

#include <gtest/gtest.h>

namespace velta::http {
namespace {

TEST(WebSocketUpgrade, OpeningHandshakeChecks) {
  const Headers good = {{"connection", "keep-alive, Upgrade"},
                        {"upgrade", "WebSocket"},
                        {"sec-websocket-version", "13"},
                        {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  struct Case {
    const char* name;
    std::string method;
    std::string header;  // the header replaced ("" for none)
    std::optional<std::string> value;  // its new value; empty: removed
    bool upgrade;
  };
  const Case cases[] = {
      {"all present", "GET", "", std::nullopt, true},
      {"POST", "POST", "", std::nullopt, false},
      {"connection without the token", "GET", "connection", "keep-alive", false},
      {"connection missing", "GET", "connection", std::nullopt, false},
      {"upgrade as a list", "GET", "upgrade", "websocket, h2c", false},
      {"upgrade in capitals", "GET", "upgrade", "WEBSOCKET", true},
      {"version 12", "GET", "sec-websocket-version", "12", false},
      {"no key", "GET", "sec-websocket-key", std::nullopt, false},
  };
  for (const auto& c : cases) {
    Request r;
    r.method = c.method;
    r.path = "/ws";
    for (const auto& [name, value] : good) {
      if (name != c.header) {
        r.headers.emplace_back(name, value);
      } else if (c.value) {
        r.headers.emplace_back(name, *c.value);
      }
    }
    EXPECT_EQ(!websocket_upgrade_refusal(r).has_value(), c.upgrade) << c.name;
  }
}

}  // namespace
}  // namespace velta::http
