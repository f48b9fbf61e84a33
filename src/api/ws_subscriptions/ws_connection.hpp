#pragma once
// One WebSocket connection on /ws: admission under MAX_WS_CONNECTIONS, the read loop that hands
// each text message to the session, the forwarder and the frame writer; and the session's
// subscribe and unsubscribe requests, one reply frame per text frame.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "api/ws_subscriptions/subscription_hub.hpp"
#include "http/routes.hpp"
#include "http/websocket.hpp"
#include "runtime/task.hpp"

namespace velta::api {

// Handles one text frame and queues its reply (dropped when `outbox` is closed).
runtime::Task<void> run_ws_session(std::string text, SubscriptionHub& hub, SubscriptionTable& table, WsOutbox& outbox);

// Sends the texts of `outbox` as text frames; once a send fails, closes `outbox` and waits to
// be cancelled with its connection.
runtime::Task<void> run_frame_writer(WsOutbox& outbox, http::WebSocket& socket);

// Serves one upgraded connection until the client closes it, it fails or it is cancelled.
runtime::Task<void> accept_ws_connection(std::shared_ptr<http::WebSocket> socket, std::shared_ptr<SubscriptionHub> hub);

// Adds "GET /ws" over `hub`.
void add_ws_route(std::map<std::string, http::UpgradeHandler>& upgrades, std::shared_ptr<SubscriptionHub> hub);

}  // namespace velta::api
