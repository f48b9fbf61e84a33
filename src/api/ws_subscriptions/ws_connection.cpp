#include "api/ws_subscriptions/ws_connection.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <string_view>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "api/route_frame.hpp"
#include "util/log.hpp"

namespace velta::api {
namespace {

using nlohmann::json;

struct WsMethod {
  std::string_view name;
  SubscriptionKind kind;
  bool subscribe;
};

constexpr std::array<WsMethod, 14> kWsMethods{{
    {"slotSubscribe", SubscriptionKind::slot, true},
    {"slotUnsubscribe", SubscriptionKind::slot, false},
    {"blockSubscribe", SubscriptionKind::block, true},
    {"blockUnsubscribe", SubscriptionKind::block, false},
    {"accountSubscribe", SubscriptionKind::account, true},
    {"accountUnsubscribe", SubscriptionKind::account, false},
    {"signatureSubscribe", SubscriptionKind::signature, true},
    {"signatureUnsubscribe", SubscriptionKind::signature, false},
    {"logsSubscribe", SubscriptionKind::logs, true},
    {"logsUnsubscribe", SubscriptionKind::logs, false},
    {"rootSubscribe", SubscriptionKind::root, true},
    {"rootUnsubscribe", SubscriptionKind::root, false},
    {"programSubscribe", SubscriptionKind::program, true},
    {"programUnsubscribe", SubscriptionKind::program, false},
}};

struct WsRequest {
  json id;
  std::string method;
  json params;
};

// "line L column C" of the end of `text`.
std::string ws_end_position(std::string_view text) {
  std::size_t line = 1;
  std::size_t column = 0;
  for (char c : text) {
    if (c == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return fmt::format("line {} column {}", line, column);
}

Result<std::string> ws_text_member(const json& v, std::string_view name) {
  if (!v.is_string()) return Err(fmt::format("invalid type: {}, expected a string for `{}`", v.type_name(), name));
  return v.get<std::string>();
}

// The request of one frame: an object (each member at most once) or an array by position.
Result<WsRequest> ws_parse_request(const std::string& text) {
  std::string duplicate;
  std::set<std::string> seen;
  const json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
    if (depth == 1 && event == json::parse_event_t::key && duplicate.empty()) {
      const std::string key = parsed.get<std::string>();
      const bool known = key == "jsonrpc" || key == "id" || key == "method" || key == "params";
      if (known && !seen.insert(key).second) duplicate = key;
    }
    return true;
  };
  json value;
  try {
    value = json::parse(text, watch);
  } catch (const json::parse_error& e) {
    std::string_view what = e.what();
    if (const auto close = what.find("] "); what.starts_with('[') && close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
    return Err(std::string(what));
  }
  const std::string at = ws_end_position(text);
  if (!duplicate.empty()) return Err(fmt::format("duplicate field `{}` at {}", duplicate, at));
  WsRequest r;
  if (value.is_object()) {
    for (const char* name : {"id", "method"}) {
      if (!value.contains(name)) return Err(fmt::format("missing field `{}` at {}", name, at));
    }
    if (auto v = value.find("jsonrpc"); v != value.end() && !v->is_null() && !v->is_string()) {
      return Err(fmt::format("invalid type: {}, expected a string for `jsonrpc` at {}", v->type_name(), at));
    }
    auto method = ws_text_member(value.at("method"), "method");
    if (!method) return Err(method.error() + " at " + at);
    r.id = value.at("id");
    r.method = std::move(*method);
    if (auto p = value.find("params"); p != value.end()) r.params = *p;
    return r;
  }
  if (value.is_array()) {
    if (value.size() < 3 || value.size() > 4) {
      return Err(fmt::format("invalid length {}, expected struct WsRequest with 3 or 4 elements at {}", value.size(), at));
    }
    if (!value[0].is_null() && !value[0].is_string()) {
      return Err(fmt::format("invalid type: {}, expected a string for `jsonrpc` at {}", value[0].type_name(), at));
    }
    auto method = ws_text_member(value[2], "method");
    if (!method) return Err(method.error() + " at " + at);
    r.id = value[1];
    r.method = std::move(*method);
    if (value.size() == 4) r.params = value[3];
    return r;
  }
  return Err(fmt::format("invalid type: {}, expected struct WsRequest at {}", value.type_name(), at));
}

std::string ws_reply(const json& id, json result) {
  json reply = json::object();
  reply["id"] = id;
  reply["jsonrpc"] = "2.0";
  reply["result"] = std::move(result);
  return dump_reply_value(reply);
}

std::string ws_error_reply(const json& id, std::int64_t code, std::string message) {
  json reply = json::object();
  reply["error"] = json{{"code", code}, {"message", std::move(message)}};
  reply["id"] = id;
  reply["jsonrpc"] = "2.0";
  return dump_reply_value(reply);
}

std::optional<std::string> ws_first_string(const json& params) {
  if (!params.is_array() || params.empty() || !params[0].is_string()) return std::nullopt;
  return params[0].get<std::string>();
}

// The mention of a logs filter (the first element of params): the first element of its
// `mentions` array when that is a string.
std::optional<std::string> extract_logs_mention(const json& filter) {
  if (!filter.is_object()) return std::nullopt;
  auto mentions = filter.find("mentions");
  if (mentions == filter.end() || !mentions->is_array() || mentions->empty() || !(*mentions)[0].is_string()) {
    return std::nullopt;
  }
  return (*mentions)[0].get<std::string>();
}

// The id of an unsubscribe: a non-negative integer that fits 64 bits, else 0.
std::uint64_t ws_unsubscribe_id(const json& params) {
  if (!params.is_array() || params.empty()) return 0;
  const json& v = params[0];
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return 0;
}

// Runs the connection's frames through the session until the client closes or reading fails.
runtime::Task<void> ws_read_loop(std::shared_ptr<http::WebSocket> socket, std::shared_ptr<SubscriptionHub> hub,
                                 std::shared_ptr<SubscriptionTable> table, std::shared_ptr<WsOutbox> outbox) {
  for (;;) {
    auto message = co_await socket->read();
    if (!message) {
      if (!message.error().closed) VLOG_DEBUG(kWsLogTarget, "🔌 WS recv error: {}", message.error().error);
      co_return;
    }
    if (message->payload.size() > MAX_WS_MESSAGE_BYTES) {
      VLOG_WARN(kWsLogTarget, "WebSocket message too large ({} bytes), dropping", message->payload.size());
      continue;
    }
    if (message->kind != http::WsMessage::Kind::text) continue;
    auto handling = run_ws_session(std::move(message->payload), *hub, *table, *outbox);
    co_await std::move(handling);
  }
}

// Gives back the connection's place and logs its end, however the connection ends.
class WsConnectionSeat {
 public:
  WsConnectionSeat(std::shared_ptr<SubscriptionHub> hub, std::uint64_t client_id)
      : hub_(std::move(hub)), client_id_(client_id) {}
  WsConnectionSeat(const WsConnectionSeat&) = delete;
  WsConnectionSeat& operator=(const WsConnectionSeat&) = delete;
  ~WsConnectionSeat() {
    const std::uint64_t remaining = hub_->leave();
    VLOG_INFO(kWsLogTarget, "🔌 WS client {} disconnected (remaining: {})", client_id_, remaining);
  }

 private:
  std::shared_ptr<SubscriptionHub> hub_;
  std::uint64_t client_id_;
};

}  // namespace

runtime::Task<void> run_ws_session(std::string text, SubscriptionHub& hub, SubscriptionTable& table, WsOutbox& outbox) {
  auto request = ws_parse_request(text);
  std::string reply;
  if (!request) {
    reply = ws_error_reply(nullptr, -32700, fmt::format("Parse error: {}", request.error()));
  } else {
    const auto method = std::find_if(kWsMethods.begin(), kWsMethods.end(),
                                     [&](const WsMethod& m) { return m.name == request->method; });
    if (method == kWsMethods.end()) {
      reply = ws_error_reply(request->id, -32601, fmt::format("Method not found: {}", request->method));
    } else if (method->subscribe) {
      Subscription sub;
      sub.kind = method->kind;
      if (sub.kind == SubscriptionKind::account || sub.kind == SubscriptionKind::program ||
          sub.kind == SubscriptionKind::signature) {
        sub.key = ws_first_string(request->params).value_or("");
      } else if (sub.kind == SubscriptionKind::logs) {
        if (request->params.is_array() && !request->params.empty()) sub.key = extract_logs_mention(request->params[0]);
      }
      bool added = false;
      {
        auto guard = co_await table.write();
        if (guard->size() < MAX_WS_SUBSCRIPTIONS) {
          sub.id = hub.draw_id();
          (*guard)[sub.id] = sub;
          added = true;
        }
      }
      reply = added ? ws_reply(request->id, sub.id)
                    : ws_error_reply(request->id, -32602,
                                     fmt::format("Too many subscriptions: max {} per connection", MAX_WS_SUBSCRIPTIONS));
    } else {
      const std::uint64_t id = ws_unsubscribe_id(request->params);
      {
        auto guard = co_await table.write();
        guard->erase(id);
      }
      reply = ws_reply(request->id, true);
    }
  }
  auto sending = outbox.send(std::move(reply));
  (void)co_await std::move(sending);
}

runtime::Task<void> run_frame_writer(WsOutbox& outbox, http::WebSocket& socket) {
  for (;;) {
    auto text = co_await outbox.recv();
    if (!text) co_return;
    auto writing = socket.write_text(std::move(*text));
    if (!co_await std::move(writing)) break;
  }
  outbox.close();
  runtime::Channel<int> never(1);
  (void)co_await never.recv();
}

runtime::Task<void> accept_ws_connection(std::shared_ptr<http::WebSocket> socket, std::shared_ptr<SubscriptionHub> hub) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::uint64_t seen = 0;
  const auto total = hub->try_admit(seen);
  if (!total) {
    VLOG_WARN(kWsLogTarget, "🔌 WS connection rejected — max {} reached (current: {})", MAX_WS_CONNECTIONS, seen);
    socket->drop();
    co_return;
  }
  const std::uint64_t client_id = hub->draw_id();
  VLOG_INFO(kWsLogTarget, "🔌 WS client {} connected (total: {})", client_id, *total);
  WsConnectionSeat seat(hub, client_id);
  auto events = hub->events.subscribe();
  auto table = std::make_shared<SubscriptionTable>();
  auto outbox = std::make_shared<WsOutbox>(WS_OUTBOX_CAPACITY);
  auto reading = ws_read_loop(socket, hub, table, outbox);
  auto forwarding = run_notification_forwarder(std::move(events), *table, *outbox);
  auto writing = run_frame_writer(*outbox, *socket);
  // The read loop ends the connection; the forwarder and the writer are cancelled with it.
  (void)co_await (std::move(reading) || std::move(forwarding) || std::move(writing));
}

void add_ws_route(std::map<std::string, http::UpgradeHandler>& upgrades, std::shared_ptr<SubscriptionHub> hub) {
  upgrades.try_emplace("GET /ws", [hub](std::shared_ptr<http::WebSocket> socket, const http::Request&) {
    return accept_ws_connection(std::move(socket), hub);
  });
}

}  // namespace velta::api
