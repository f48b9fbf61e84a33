#include "api/ws_subscriptions/ws_connection.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <nlohmann/json.hpp>

#include "api/ws_subscriptions/subscription_hub.hpp"
#include "http/server.hpp"
#include "network/node_routes.hpp"
#include "network/socket_bind.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"
#include "runtime/testing.hpp"
#include "testing/captured_log.hpp"

namespace velta::api {
namespace {

using nlohmann::json;

template <class T>
T ws_run(runtime::Task<T> task) {
  return runtime::run_to_completion(std::move(task));
}

// One connection's session state without a socket.
struct WsSessionRig {
  SubscriptionHub hub;
  SubscriptionTable table;
  WsOutbox outbox{WS_OUTBOX_CAPACITY};

  std::string send(std::string frame) {
    ws_run(run_ws_session(std::move(frame), hub, table, outbox));
    auto reply = outbox.try_recv();
    return reply ? *reply : std::string("(no reply)");
  }
  std::size_t subscriptions() { return (*table.try_read())->size(); }
};

TEST(WsSession, RequestsAndReplies) {
  WsSessionRig rig;
  const auto parse_error = [](const std::string& reply) {
    const json r = json::parse(reply);
    return r["error"]["code"] == -32700 && r["id"].is_null() && reply.starts_with(R"({"error":)");
  };
  EXPECT_EQ(rig.send(R"({"jsonrpc":"2.0","id":1,"method":"slotSubscribe"})"), R"({"id":1,"jsonrpc":"2.0","result":1})");
  EXPECT_EQ(rig.send(R"({"id":2,"method":"slotSubscribe","params":[{"commitment":"finalized"}]})"),
            R"({"id":2,"jsonrpc":"2.0","result":2})");
  EXPECT_EQ(rig.send(R"({"id":3,"method":"logsSubscribe","params":[{"mentions":["key-A"]}]})"),
            R"({"id":3,"jsonrpc":"2.0","result":3})");
  EXPECT_EQ((*rig.table.try_read())->at(3).key, "key-A");
  EXPECT_EQ(rig.send(R"({"id":4,"method":"accountSubscribe"})"), R"({"id":4,"jsonrpc":"2.0","result":4})");
  EXPECT_EQ((*rig.table.try_read())->at(4).key, "");
  // Unsubscribing removes whatever kind the id names; twice, or by a text, still answers true.
  EXPECT_EQ(rig.send(R"({"id":5,"method":"slotUnsubscribe","params":[3]})"), R"({"id":5,"jsonrpc":"2.0","result":true})");
  EXPECT_EQ(rig.send(R"({"id":6,"method":"slotUnsubscribe","params":[3]})"), R"({"id":6,"jsonrpc":"2.0","result":true})");
  EXPECT_EQ(rig.send(R"({"id":7,"method":"accountUnsubscribe","params":["4"]})"),
            R"({"id":7,"jsonrpc":"2.0","result":true})");
  EXPECT_EQ(rig.subscriptions(), 3u);

  EXPECT_EQ(rig.send(R"({"jsonrpc":"2.0","id":"t","method":"getBalance","params":["x"]})"),
            R"({"error":{"code":-32601,"message":"Method not found: getBalance"},"id":"t","jsonrpc":"2.0"})");
  EXPECT_EQ(rig.send(R"({"id":{"a":[1]},"method":"rootUnsubscribe"})"), R"({"id":{"a":[1]},"jsonrpc":"2.0","result":true})");
  const std::string no_id = rig.send(R"({"jsonrpc":"2.0","method":"slotSubscribe"})");
  EXPECT_TRUE(parse_error(no_id)) << no_id;
  EXPECT_NE(no_id.find("missing field `id`"), std::string::npos) << no_id;
  const std::string twice = rig.send(R"({"id":1,"id":2,"method":"slotSubscribe"})");
  EXPECT_NE(twice.find("duplicate field `id`"), std::string::npos) << twice;
  for (const std::string frame : {"", "   ", R"([{"id":1,"method":"slotSubscribe"}])", R"({"id":1,"method":5})"}) {
    EXPECT_TRUE(parse_error(rig.send(frame))) << frame;
  }
  EXPECT_EQ(rig.subscriptions(), 3u);

  // Beyond the cap a subscribe is refused with its id and adds nothing.
  while (rig.subscriptions() < MAX_WS_SUBSCRIPTIONS) rig.send(R"({"id":0,"method":"blockSubscribe"})");
  const json refused = json::parse(rig.send(R"({"id":"over","method":"programSubscribe","params":["p"]})"));
  EXPECT_EQ(refused["id"], "over");
  EXPECT_EQ(refused["error"]["code"], -32602);
  EXPECT_EQ(rig.subscriptions(), MAX_WS_SUBSCRIPTIONS);
}

TEST(WsNotifications, GoldenTexts) {
  WsEvent slot;
  slot.kind = WsEventKind::slot;
  EXPECT_EQ(build_ws_notification(2, slot),
            R"({"jsonrpc":"2.0","method":"slotNotification","params":{"result":{"parent":0,"root":0,"slot":0},"subscription":2}})");
  WsEvent block;
  block.kind = WsEventKind::block;
  block.slot = 9;
  block.parent = 8;
  block.blockhash = "bh";
  EXPECT_EQ(build_ws_notification(3, block),
            R"({"jsonrpc":"2.0","method":"blockNotification","params":{"result":{"blockhash":"bh","parentSlot":8,)"
            R"("slot":9,"transactionCount":0},"subscription":3}})");
  WsEvent program;
  program.kind = WsEventKind::program;
  program.slot = 4;
  program.pubkey = "acct";
  program.owner = "Owner";
  program.balance = (u128{1} << 64);
  EXPECT_EQ(build_ws_notification(5, program),
            R"({"jsonrpc":"2.0","method":"programNotification","params":{"result":{"context":{"slot":4},"value":)"
            R"({"account":{"data":["","base64"],"executable":false,"owner":"Owner","rentEpoch":0,)"
            R"("tessel":18446744073709551616},"pubkey":"acct"}},"subscription":5}})");
  program.kind = WsEventKind::account;
  EXPECT_EQ(build_ws_notification(6, program),
            R"({"jsonrpc":"2.0","method":"accountNotification","params":{"result":{"context":{"slot":4},"value":)"
            R"({"account":{"data":["","base64"],"executable":false,"owner":"11111111111111111111111111111111",)"
            R"("rentEpoch":0,"tessel":18446744073709551616},"pubkey":"acct"}},"subscription":6}})");
}

// Runs the forwarder over `rig` until it has queued `expected` texts (or cancels it).
std::vector<std::string> ws_forward(WsSessionRig& rig, runtime::BroadcastReceiver<WsEvent> events, std::size_t expected) {
  auto forwarding = [](WsSessionRig& r, runtime::BroadcastReceiver<WsEvent> ev, std::size_t n) -> runtime::Task<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto enough = [](WsOutbox& out, std::size_t count) -> runtime::Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      while (out.size() < count) co_await boost::asio::post(ex, boost::asio::use_awaitable);
    };
    (void)co_await (run_notification_forwarder(std::move(ev), r.table, r.outbox) || enough(r.outbox, n));
  };
  ws_run(forwarding(rig, std::move(events), expected));
  std::vector<std::string> out;
  while (auto text = rig.outbox.try_recv()) out.push_back(*text);
  return out;
}

TEST(WsNotifications, ForwarderMatchesByKindAndOwner) {
  WsSessionRig rig;
  rig.send(R"({"id":1,"method":"slotSubscribe"})");
  rig.send(R"({"id":2,"method":"slotSubscribe"})");
  rig.send(R"({"id":3,"method":"programSubscribe","params":["Owner"]})");
  rig.send(R"({"id":4,"method":"signatureSubscribe","params":["sig"]})");
  auto events = rig.hub.events.subscribe();
  WsEvent wrong_case;
  wrong_case.kind = WsEventKind::program;
  wrong_case.owner = "owner";
  WsEvent prefix = wrong_case;
  prefix.owner = "Own";
  WsEvent right = wrong_case;
  right.owner = "Owner";
  right.pubkey = "acct";
  WsEvent slot;
  slot.kind = WsEventKind::slot;
  slot.slot = 12;
  for (const auto& e : {wrong_case, prefix, right, slot}) rig.hub.publish(e);
  const auto texts = ws_forward(rig, std::move(events), 3);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_NE(texts[0].find(R"("pubkey":"acct"}},"subscription":3})"), std::string::npos) << texts[0];
  EXPECT_NE(texts[1].find(R"("subscription":1})"), std::string::npos);
  EXPECT_NE(texts[2].find(R"("subscription":2})"), std::string::npos);
}

TEST(WsNotifications, LaggingForwarderLogsTheLoss) {
  WsSessionRig rig;
  SubscriptionHub small(4);
  rig.send(R"({"id":1,"method":"slotSubscribe"})");
  auto events = small.events.subscribe();
  for (std::uint64_t s = 1; s <= 10; ++s) {
    WsEvent e;
    e.slot = s;
    small.publish(e);
  }
  test_support::CapturedLog log;
  const auto texts = ws_forward(rig, std::move(events), 4);
  EXPECT_TRUE(log.contains("🔌 WS client lagged by 6 events"));
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_NE(texts[0].find(R"("slot":7})"), std::string::npos) << texts[0];
}

TEST(WsHub, PublishingWithoutHubOrListenerIsSilent) {
  SubscriptionHub hub;
  WsEvent e;
  hub.publish(e);
  auto late = hub.events.subscribe();
  EXPECT_FALSE(late.try_recv().has_value());
  publish_slot_event(1, 0, 0);  // no hub installed in this process: dropped
}

// The node route tree serving /ws over `hub`, on 127.0.0.1 and an ephemeral port.
struct WsServer {
  explicit WsServer(std::shared_ptr<SubscriptionHub> h) : hub(std::move(h)) {
    runtime::RuntimeOptions o;
    o.thread_name = "test-ws";
    o.worker_threads = 2;
    rt = std::move(*runtime::Runtime::create(o));
    tasks = std::make_unique<runtime::TaskGroup>(rt->executor(), 16);
    network::NodeRouteInputs tree;
    tree.security = security::make_api_security(security::default_security_config());
    add_ws_route(tree.upgrades, hub);
    auto routes = std::make_shared<const http::RouteSet>(network::build_http_routes(std::move(tree), *tasks));
    auto listener = network::bind_host_port("127.0.0.1", 0, network::SocketKind::tcp_listener);
    port = *network::local_port(listener->get());
    tasks->try_spawn(http::serve_listener(listener->release(), routes, http::full_server_options("http-api")));
  }
  ~WsServer() {
    tasks.reset();
    rt->shutdown();
  }

  std::shared_ptr<SubscriptionHub> hub;
  std::unique_ptr<runtime::Runtime> rt;
  std::unique_ptr<runtime::TaskGroup> tasks;
  std::uint16_t port = 0;
};

struct WsClient {
  explicit WsClient(std::uint16_t port) {
    boost::asio::ip::tcp::resolver resolver(io);
    boost::asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws.handshake("127.0.0.1", "/ws");
  }
  void send(const std::string& text, bool binary = false) {
    ws.binary(binary);
    ws.write(boost::asio::buffer(text));
  }
  std::string receive() {
    boost::beast::flat_buffer buffer;
    ws.read(buffer);
    return boost::beast::buffers_to_string(buffer.data());
  }
  // The error that ends reading (the server closed the connection).
  boost::system::error_code read_end() {
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    ws.read(buffer, ec);
    return ec;
  }

  boost::asio::io_context io;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws{io};
};

TEST(WsEndpoint, IdsSizesAndFrameKinds) {
  auto hub = std::make_shared<SubscriptionHub>();
  WsServer server(hub);
  WsClient client(server.port);
  client.send(R"({"jsonrpc":"2.0","id":1,"method":"slotSubscribe"})");
  EXPECT_EQ(client.receive(), R"({"id":1,"jsonrpc":"2.0","result":2})");  // client 1, subscription 2

  test_support::CapturedLog log;
  client.send(std::string(65'537, ' '));   // dropped: no reply
  client.send(R"({"id":2,"method":"blockSubscribe"})", true);  // binary: no reply
  client.send(std::string(65'536, ' '));   // read: the parse error
  EXPECT_EQ(json::parse(client.receive())["error"]["code"], -32700);
  client.send(R"({"id":3,"method":"slotUnsubscribe","params":[2]})");
  EXPECT_EQ(client.receive(), R"({"id":3,"jsonrpc":"2.0","result":true})");
  EXPECT_TRUE(log.contains("WebSocket message too large (65537 bytes), dropping"));

  // Slot events reach a subscription as notifications.
  client.send(R"({"id":4,"method":"slotSubscribe"})");
  EXPECT_EQ(client.receive(), R"({"id":4,"jsonrpc":"2.0","result":3})");
  WsEvent e;
  e.slot = 5;
  e.parent = 4;
  hub->publish(e);
  EXPECT_EQ(client.receive(),
            R"({"jsonrpc":"2.0","method":"slotNotification","params":{"result":{"parent":4,"root":0,"slot":5},"subscription":3}})");
  EXPECT_EQ(hub->connections.load(), 1u);
  client.ws.close(boost::beast::websocket::close_code::normal);
  while (hub->connections.load() != 0) std::this_thread::yield();
}

TEST(WsEndpoint, ConnectionBeyondTheLimitIsClosed) {
  auto hub = std::make_shared<SubscriptionHub>();
  hub->connections = MAX_WS_CONNECTIONS;
  WsServer server(hub);
  test_support::CapturedLog log;
  WsClient client(server.port);  // the upgrade succeeds
  EXPECT_TRUE(client.read_end());
  EXPECT_EQ(hub->connections.load(), MAX_WS_CONNECTIONS);
  EXPECT_EQ(hub->next_id.load(), 1u);
  EXPECT_TRUE(log.contains("🔌 WS connection rejected — max 1024 reached (current: 1024)"));
  hub->connections = MAX_WS_CONNECTIONS - 1;
  WsClient admitted(server.port);
  admitted.send(R"({"id":1,"method":"rootSubscribe"})");
  EXPECT_EQ(admitted.receive(), R"({"id":1,"jsonrpc":"2.0","result":2})");
  EXPECT_EQ(hub->connections.load(), MAX_WS_CONNECTIONS);
}

}  // namespace
}  // namespace velta::api
