#include "network/quic_listener.hpp"

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "network/quic/quic_test_support.hpp"
#include "runtime/channel.hpp"
#include "runtime/task_group.hpp"
#include "util/log.hpp"

namespace velta::network {
namespace {

using quic::testing::kBound;
using quic::testing::QuicFixture;
using runtime::Task;

const IpAddr kLoopback = IpAddr::v4({127, 0, 0, 1});

TEST(QuicListenerSettings, MaxConnsPerIpParse) {
  struct Case {
    std::optional<std::string> text;
    std::size_t limit;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 256}, {"10", 64},  {"0", 64},    {"64", 64},  {"65", 65},   {"1000", 1000},
      {"+100", 100},       {"-5", 256}, {"x", 256},   {"", 256},   {" 100", 256}, {"99999999999999999999999", 256},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_max_conns_per_ip(c.text), c.limit) << c.text.value_or("<unset>");
}

TEST(QuicListenerSettings, HandshakeTimeoutParse) {
  struct Case {
    std::optional<std::string> text;
    std::chrono::seconds timeout;
  };
  using std::chrono::seconds;
  const std::vector<Case> cases = {
      {std::nullopt, seconds(15)}, {"0", seconds(15)},  {"-5", seconds(15)},
      {"x", seconds(15)},          {"30", seconds(30)}, {"99999999999", seconds(86'400)},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_handshake_timeout(c.text), c.timeout) << c.text.value_or("<unset>");
}

TEST(QuicListenerSettings, ListenerAddress) {
  auto absent = listener_address(std::nullopt, 9000);
  EXPECT_EQ(absent.node_ip, kLoopback);
  EXPECT_EQ(absent.address, "127.0.0.1:9000");
  auto host = listener_address("node.example", 9000);
  EXPECT_EQ(host.node_ip, kLoopback);
  EXPECT_EQ(host.address, "node.example:9000");
  auto ip = listener_address("10.0.0.5", 7000);
  EXPECT_EQ(ip.node_ip, *IpAddr::parse("10.0.0.5"));
  EXPECT_EQ(ip.port, 7000);
  EXPECT_EQ(ip.address, "10.0.0.5:7000");
}

TEST(InboundConnSlots, CountsPerAddressAndDropsEmptyEntries) {
  InboundConnSlots slots;
  const IpAddr v6 = *IpAddr::parse("::ffff:127.0.0.1");
  slots.take(kLoopback);
  slots.take(kLoopback);
  slots.take(v6);
  EXPECT_EQ(slots.active(kLoopback), 2u);
  EXPECT_EQ(slots.active(v6), 1u);
  slots.release(kLoopback);
  EXPECT_EQ(slots.active(kLoopback), 1u);
  slots.release(kLoopback);
  slots.release(kLoopback);  // no entry: nothing happens
  EXPECT_EQ(slots.active(kLoopback), 0u);
  EXPECT_EQ(slots.addresses(), 1u);
  slots.release(v6);
  EXPECT_EQ(slots.addresses(), 0u);
}

// A handler that reports its start and holds the connection until a token arrives.
Task<void> hold_connection(std::shared_ptr<QuicConnection> connection, runtime::Channel<int>* started,
                           runtime::Channel<int>* gate) {
  co_await started->send(1);
  co_await gate->recv();
  (void)connection;
}

// True once the connection to `server` was turned away: the connect fails, or the connection
// the client saw complete is closed by the server.
Task<bool> turned_away(std::shared_ptr<quic::Endpoint> client, SocketAddr server) {
  auto connection = co_await client->connect(server, "127.0.0.1");
  if (!connection) co_return true;
  co_await (*connection)->closed();
  co_return true;
}

// Polls `condition` until it holds or the bound passes.
template <class F>
bool eventually(F condition) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class QuicListenerTest : public QuicFixture {
 protected:
  ~QuicListenerTest() override {
    if (server_) server_->close();
    if (listener_) runtime_->block_on(listener_->stop());
  }

  void start(std::size_t limit, std::chrono::milliseconds timeout) {
    server_ = server();
    ListenerOptions options;
    options.local = listener_address(std::nullopt, server_->local_address().port);
    options.handler = [this](std::shared_ptr<QuicConnection> connection, const ListenerAddress&) {
      return hold_connection(std::move(connection), &started_, &gate_);
    };
    options.slots = &slots_;
    options.max_conns_per_ip = limit;
    options.handshake_timeout = timeout;
    listener_ = std::make_unique<runtime::TaskGroup>(runtime_->executor(), 1);
    ASSERT_TRUE(listener_->try_spawn(start_network_listener(server_, std::move(options))));
  }

  InboundConnSlots slots_;
  runtime::Channel<int> started_;
  runtime::Channel<int> gate_;
  std::shared_ptr<quic::Endpoint> server_;
  std::unique_ptr<runtime::TaskGroup> listener_;
};

TEST_F(QuicListenerTest, RefusesBeyondThePerIpLimitAndFreesTheSlotWhenTheHandlerEnds) {
  start(2, std::chrono::seconds(30));
  auto c = client();
  std::vector<std::shared_ptr<QuicConnection>> open;  // a dropped client connection closes
  for (int i = 0; i < 2; ++i) {
    auto connection = run(c->connect(server_->local_address(), "127.0.0.1"));
    ASSERT_TRUE(connection);
    open.push_back(*connection);
    ASSERT_TRUE(run(started_.recv()));
  }
  EXPECT_EQ(slots_.active(kLoopback), 2u);

  EXPECT_TRUE(run(turned_away(c, server_->local_address())));
  EXPECT_EQ(slots_.active(kLoopback), 2u);
  EXPECT_FALSE(started_.try_recv());

  ASSERT_TRUE(gate_.try_send(1));
  ASSERT_TRUE(eventually([&] { return slots_.active(kLoopback) == 1; }));
  auto again = run(c->connect(server_->local_address(), "127.0.0.1"));
  ASSERT_TRUE(again);
  ASSERT_TRUE(run(started_.recv()));
  EXPECT_EQ(slots_.active(kLoopback), 2u);

  ASSERT_TRUE(gate_.try_send(1));
  ASSERT_TRUE(gate_.try_send(1));
  EXPECT_TRUE(eventually([&] { return slots_.addresses() == 0; }));
}

Task<void> connect_and_drop(std::shared_ptr<quic::Endpoint> client, SocketAddr server) {
  (void)co_await client->connect(server, "127.0.0.1");
}

TEST_F(QuicListenerTest, HandshakeTimeOutFreesTheSlot) {
  std::mutex mutex;
  std::vector<std::string> warnings;
  util::log::reinit_logging_for_testing(util::log::OutputOptions{
      util::log::LogFilter::from_value(std::string("warn")), false, [&](const util::log::Record& record) {
        std::lock_guard lock(mutex);
        warnings.emplace_back(record.message);
      }});
  // Long enough for an ordinary handshake on a loaded machine.
  start(1, std::chrono::seconds(1));

  // A client whose certificate check waits for the test never finishes its handshake.
  runtime::RuntimeOptions stalled_options;
  stalled_options.worker_threads = 1;
  auto stalled_runtime = std::move(*runtime::Runtime::create(stalled_options));
  // Lets the stalled client go on every exit path, before its runtime is torn down.
  struct Resume {
    std::promise<void> promise;
    bool done = false;
    void fire() {
      if (!done) promise.set_value();
      done = true;
    }
    ~Resume() { fire(); }
  } resume;
  std::shared_future<void> resumed = resume.promise.get_future().share();
  std::promise<void> checked;
  std::atomic<bool> first{true};
  quic::ClientConfig stalled_config = QuicFixture::client_config();
  stalled_config.verifier = [&, resumed](const quic::PeerCertificate&) {
    if (first.exchange(false)) checked.set_value();
    resumed.wait();
    return std::optional<std::string>();
  };
  auto stalled = *quic::Endpoint::bind_client(stalled_runtime->executor(), quic::testing::loopback(), stalled_config);
  runtime::TaskGroup stalled_tasks(stalled_runtime->executor(), 1);
  ASSERT_TRUE(stalled_tasks.try_spawn(connect_and_drop(stalled, server_->local_address())));
  checked.get_future().wait();

  const bool logged = eventually([&] {
    std::lock_guard lock(mutex);
    for (const auto& line : warnings)
      if (line.find("Incoming QUIC handshake from 127.0.0.1 did not complete within 1s") != std::string::npos)
        return true;
    return false;
  });
  const bool freed = eventually([&] { return slots_.addresses() == 0; });
  resume.fire();
  util::log::reinit_logging_for_testing(util::log::OutputOptions{});
  EXPECT_TRUE(logged);
  EXPECT_TRUE(freed);
  EXPECT_FALSE(started_.try_recv());

  // The freed slot admits the next connection under the limit of one.
  auto c = client();  // closing an endpoint closes its connections
  auto next = run(c->connect(server_->local_address(), "127.0.0.1"));
  ASSERT_TRUE(next);
  ASSERT_TRUE(run(started_.recv()));
  EXPECT_EQ(slots_.active(kLoopback), 1u);
  ASSERT_TRUE(gate_.try_send(1));
  EXPECT_TRUE(eventually([&] { return slots_.addresses() == 0; }));

  stalled->close();
  stalled_runtime->block_on(stalled_tasks.stop());
}

}  // namespace
}  // namespace velta::network
