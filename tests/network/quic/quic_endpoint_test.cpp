#include "network/quic/quic_endpoint.hpp"

#include <atomic>
#include <mutex>
#include <set>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "network/quic/quic_test_support.hpp"
#include "runtime/channel.hpp"
#include "runtime/task_group.hpp"

namespace velta::network::quic {
namespace {

using runtime::Task;
using Bytes = std::vector<std::uint8_t>;
using testing::QuicFixture;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct Link {
  std::shared_ptr<QuicConnection> client;
  std::shared_ptr<QuicConnection> server;
};

using ConnectResult = Result<std::shared_ptr<QuicConnection>, ConnectionError>;

// The next incoming connection of `server` once established.
Task<ConnectResult> accept_one(std::shared_ptr<Endpoint> server) {
  auto incoming = co_await server->accept();
  if (!incoming) co_return Err(ConnectionError{ConnectionErrorKind::LocallyClosed, 0, "endpoint closed"});
  co_return co_await incoming->established();
}

// Connects `client` to `server` while the server takes the connection from its accept queue.
Task<std::pair<ConnectResult, ConnectResult>> connect_both(std::shared_ptr<Endpoint> client,
                                                           std::shared_ptr<Endpoint> server, ClientConfig config) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto outbound = client->connect(server->local_address(), "127.0.0.1", std::move(config));
  auto inbound = accept_one(server);
  auto [out, in] = co_await (std::move(outbound) && std::move(inbound));
  co_return std::make_pair(std::move(out), std::move(in));
}

Task<Link> link(std::shared_ptr<Endpoint> client, std::shared_ptr<Endpoint> server,
                ClientConfig config = QuicFixture::client_config()) {
  auto [outbound, inbound] = co_await connect_both(client, server, std::move(config));
  if (!outbound) throw std::runtime_error("connect: " + outbound.error().to_string());
  if (!inbound) throw std::runtime_error("established: " + inbound.error().to_string());
  co_return Link{*outbound, *inbound};
}

// One request on a new bi-stream of `from`, answered by `to` with `reply`.
Task<Bytes> round_trip(QuicConnection& from, QuicConnection& to, const Bytes& request, const Bytes& reply) {
  auto bi = co_await from.open_bi();
  if (!bi) throw std::runtime_error("open_bi: " + bi.error().to_string());
  if (!co_await bi->send->write_all(request)) throw std::runtime_error("write");
  if (!co_await bi->send->finish()) throw std::runtime_error("finish");
  auto served = co_await to.accept_bi();
  if (!served) throw std::runtime_error("accept_bi: " + served.error().to_string());
  auto got = co_await served->recv->read_to_end(1 << 20);
  if (!got || *got != request) throw std::runtime_error("request differs");
  if (!co_await served->send->write_all(reply)) throw std::runtime_error("reply write");
  if (!co_await served->send->finish()) throw std::runtime_error("reply finish");
  auto answer = co_await bi->recv->read_to_end(1 << 20);
  if (!answer) throw std::runtime_error("read reply: " + answer.error().to_string());
  co_return std::move(*answer);
}

// Spawned tasks take what they use as parameters: a coroutine lambda's captures die with it.

Task<void> connect_into(std::shared_ptr<Endpoint> client, SocketAddr server, ClientConfig config,
                        runtime::Channel<ConnectResult>* out) {
  auto result = co_await client->connect(server, "127.0.0.1", std::move(config));
  (void)out->try_send(std::move(result));
}

Task<void> write_and_finish(std::unique_ptr<SendStream> stream, Bytes payload,
                            runtime::Channel<Result<void, StreamError>>* out) {
  auto written = co_await stream->write_all(payload);
  (void)out->try_send(written ? co_await stream->finish() : std::move(written));
}

Task<void> note_accept_failure(std::shared_ptr<QuicConnection> conn, std::atomic<bool>* failed) {
  *failed = !(co_await conn->accept_uni());
}

Task<void> take_and_drop(std::shared_ptr<Endpoint> endpoint) {
  auto incoming = co_await endpoint->accept();
  EXPECT_TRUE(incoming);
}

Task<void> stop_first_uni(std::shared_ptr<QuicConnection> conn, std::uint64_t code) {
  auto accepted = co_await conn->accept_uni();
  if (accepted) (*accepted)->stop(code);
}

Task<void> send_numbered(std::shared_ptr<QuicConnection> conn, std::atomic<int>* opened, int i) {
  auto uni = co_await conn->open_uni();
  if (!uni) co_return;
  ++*opened;
  const Bytes payload{static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i & 0xff)};
  if (co_await (*uni)->write_all(payload)) co_await (*uni)->finish();
}

Task<void> echo_bi_streams(std::shared_ptr<QuicConnection> conn, int count) {
  for (int i = 0; i < count; ++i) {
    auto bi = co_await conn->accept_bi();
    if (!bi) co_return;
    auto request = co_await bi->recv->read_to_end(64);
    if (!request) co_return;
    if (co_await bi->send->write_all(*request)) co_await bi->send->finish();
  }
}

struct Seen {
  std::mutex mutex;
  std::set<std::uint64_t> identities;
};

Task<void> serve_connection(Incoming incoming, Seen* seen) {
  auto conn = co_await incoming.established();
  if (!conn) co_return;
  {
    std::lock_guard lock(seen->mutex);
    seen->identities.insert((*conn)->identity());
  }
  co_await echo_bi_streams(*conn, 1);
  co_await (*conn)->closed();
}

Task<void> accept_all(std::shared_ptr<Endpoint> endpoint, runtime::TaskGroup* group, Seen* seen) {
  while (auto incoming = co_await endpoint->accept()) group->try_spawn(serve_connection(std::move(*incoming), seen));
}

Task<void> connect_and_echo(std::shared_ptr<Endpoint> client, SocketAddr server, int i, runtime::Channel<int>* done) {
  auto conn = co_await client->connect(server, "127.0.0.1");
  int ok = 0;
  if (conn) {
    auto bi = co_await (*conn)->open_bi();
    const auto request = text("conn " + std::to_string(i));
    if (bi && co_await bi->send->write_all(request) && co_await bi->send->finish()) {
      auto reply = co_await bi->recv->read_to_end(64);
      ok = reply && *reply == request ? 1 : 0;
    }
    (*conn)->close(0, "done");
  }
  (void)done->try_send(std::move(ok));
}

class QuicEndpointTest : public QuicFixture {};

TEST_F(QuicEndpointTest, HandshakeThenABiStreamRoundTrip) {
  auto server_endpoint = server();
  auto client_endpoint = client();
  std::optional<PeerCertificate> seen;
  auto config = client_config();
  config.accept_peer_streams = true;
  config.verifier = [&](const PeerCertificate& certificate) {
    seen = certificate;
    return std::optional<std::string>();
  };
  run([&]() -> Task<void> {
    runtime::TaskGroup group(co_await boost::asio::this_coro::executor, 1);
    runtime::Channel<ConnectResult> outbound_channel;
    group.try_spawn(connect_into(client_endpoint, server_endpoint->local_address(), config, &outbound_channel));
    // The attempt shows its address before its handshake runs.
    auto incoming = co_await server_endpoint->accept();
    EXPECT_EQ(incoming->remote_address(), client_endpoint->local_address());
    auto inbound = co_await incoming->established();
    auto outbound = *co_await outbound_channel.recv();
    co_await group.stop();
    EXPECT_TRUE(outbound);
    EXPECT_TRUE(inbound);
    if (!outbound || !inbound) co_return;
    EXPECT_EQ((*outbound)->remote_address(), server_endpoint->local_address());
    EXPECT_NE((*outbound)->identity(), (*inbound)->identity());
    EXPECT_TRUE((*outbound)->is_open());
    EXPECT_EQ(co_await round_trip(**outbound, **inbound, text("ping"), text("pong")), text("pong"));
    EXPECT_EQ(co_await round_trip(**inbound, **outbound, text("hello"), text("")), text(""))
        << "the server opens bi-streams too when the client accepts them";
  }());
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->sha256, certificate_.sha256);
  EXPECT_EQ(seen->server_name, "127.0.0.1");
}

TEST_F(QuicEndpointTest, AVerifierRefusalFailsTheConnectWithItsText) {
  auto server_endpoint = server();
  auto client_endpoint = client();
  auto config = client_config();
  config.verifier = [](const PeerCertificate&) { return std::optional<std::string>("TOFU pin mismatch"); };
  run([&]() -> Task<void> {
    auto [outbound, inbound] = co_await connect_both(client_endpoint, server_endpoint, config);
    EXPECT_FALSE(outbound);
    if (outbound) co_return;
    EXPECT_EQ(outbound.error().kind, ConnectionErrorKind::TransportError);
    EXPECT_EQ(outbound.error().reason, "TOFU pin mismatch");
    EXPECT_EQ(outbound.error().to_string(), "TransportError: TOFU pin mismatch");
    EXPECT_FALSE(inbound) << "the server learns of the failed handshake";
  }());
}

TEST_F(QuicEndpointTest, ConnectionEndsCarryTheirKind) {
  struct Case {
    const char* name;
    bool short_idle;
    std::function<void(Link&)> end;
    ConnectionErrorKind client_sees;
    ConnectionErrorKind server_sees;
    std::uint64_t code;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"client closes", false, [](Link& l) { l.client->close(42, "bye"); }, ConnectionErrorKind::LocallyClosed,
       ConnectionErrorKind::ApplicationClosed, 42, "bye"},
      {"server closes", false, [](Link& l) { l.server->close(1, "max peers reached"); },
       ConnectionErrorKind::ApplicationClosed, ConnectionErrorKind::LocallyClosed, 1, "max peers reached"},
      {"idle without keep-alive", true, [](Link&) {}, ConnectionErrorKind::TimedOut, ConnectionErrorKind::TimedOut, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server_limits = server_transport_limits();
    auto client_limits = client_transport_limits();
    if (c.short_idle) {
      for (auto* limits : {&server_limits, &client_limits}) {
        limits->keep_alive = std::chrono::milliseconds(0);
        limits->max_idle_timeout = std::chrono::milliseconds(300);
      }
    }
    auto server_endpoint = server(server_limits);
    auto client_endpoint = client();
    run([&]() -> Task<void> {
      auto l = co_await link(client_endpoint, server_endpoint, client_config(client_limits));
      // A waiter on the connection wakes when it ends.
      runtime::TaskGroup group(co_await boost::asio::this_coro::executor, 1);
      std::atomic<bool> accept_woke{false};
      group.try_spawn(note_accept_failure(l.client, &accept_woke));
      c.end(l);
      auto client_end = co_await l.client->closed();
      auto server_end = co_await l.server->closed();
      co_await group.stop();
      EXPECT_EQ(client_end.kind, c.client_sees) << client_end.to_string();
      EXPECT_EQ(server_end.kind, c.server_sees) << server_end.to_string();
      for (const auto& end : {client_end, server_end}) {
        EXPECT_EQ(end.code, c.code);
        EXPECT_EQ(end.reason, c.reason);
      }
      EXPECT_EQ(l.client->close_error(), client_end);
      EXPECT_TRUE(accept_woke.load());
      auto after = co_await l.server->open_uni();
      EXPECT_FALSE(after);
    }());
  }
}

TEST_F(QuicEndpointTest, KeepAliveHoldsAnIdleConnectionPastItsIdleTimeOut) {
  using std::chrono::milliseconds;
  constexpr milliseconds kIdle{400};
  struct Case {
    const char* name;
    milliseconds client_keep_alive;
    milliseconds server_keep_alive;
  };
  const std::vector<Case> cases{
      {"both sides", milliseconds(80), milliseconds(120)},
      {"client only", milliseconds(80), milliseconds(0)},
      {"server only", milliseconds(0), milliseconds(80)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server_limits = server_transport_limits();
    auto client_limits = client_transport_limits();
    server_limits.max_idle_timeout = client_limits.max_idle_timeout = kIdle;
    client_limits.keep_alive = c.client_keep_alive;
    server_limits.keep_alive = c.server_keep_alive;
    auto server_endpoint = server(server_limits);
    auto client_endpoint = client();
    run([&]() -> Task<void> {
      auto l = co_await link(client_endpoint, server_endpoint, client_config(client_limits));
      // Several idle time-outs with no stream traffic.
      co_await runtime::sleep(kIdle * 5);
      EXPECT_FALSE(l.client->close_error()) << l.client->close_error()->to_string();
      EXPECT_FALSE(l.server->close_error()) << l.server->close_error()->to_string();
      auto reply = co_await round_trip(*l.client, *l.server, text("ping"), text("pong"));
      EXPECT_EQ(reply, text("pong"));
    }());
  }
}

TEST_F(QuicEndpointTest, DroppingAnIncomingConnectionRefusesIt) {
  auto server_endpoint = server();
  auto client_endpoint = client();
  run([&]() -> Task<void> {
    runtime::TaskGroup group(co_await boost::asio::this_coro::executor, 1);
    group.try_spawn(take_and_drop(server_endpoint));
    auto outbound = co_await client_endpoint->connect(server_endpoint->local_address(), "127.0.0.1");
    EXPECT_FALSE(outbound);
    if (outbound) co_return;
    EXPECT_EQ(outbound.error().kind, ConnectionErrorKind::ConnectionClosed) << outbound.error().to_string();
    EXPECT_EQ(outbound.error().code, 0x2u) << "CONNECTION_REFUSED";
    co_await group.stop();
  }());
}

TEST_F(QuicEndpointTest, ReadsStopPastTheirLimit) {
  constexpr std::size_t kLimit = std::size_t{4} << 20;
  struct Case {
    std::size_t size;
    bool fits;
  };
  auto server_endpoint = server();
  auto client_endpoint = client();
  run([&]() -> Task<void> {
    auto l = co_await link(client_endpoint, server_endpoint);
    // One byte over fails the read; far over also stops the writer, whose bytes the reader
    // never lets through.
    for (const Case c : {Case{kLimit, true}, Case{kLimit + 1, false}, Case{kLimit + (2 << 20), false}, Case{0, true}}) {
      SCOPED_TRACE(c.size);
      auto uni = co_await l.client->open_uni();
      EXPECT_TRUE(uni);
      if (!uni) co_return;
      runtime::TaskGroup writer(co_await boost::asio::this_coro::executor, 1);
      runtime::Channel<Result<void, StreamError>> finish_channel;
      writer.try_spawn(write_and_finish(std::move(*uni), Bytes(c.size, 0x5a), &finish_channel));
      auto accepted = co_await l.server->accept_uni();
      EXPECT_TRUE(accepted);
      if (!accepted) co_return;
      auto read = co_await (*accepted)->read_to_end(kLimit);
      auto finished = *co_await finish_channel.recv();
      co_await writer.stop();
      if (c.fits) {
        EXPECT_TRUE(read && read->size() == c.size);
        EXPECT_TRUE(finished);
      } else {
        EXPECT_FALSE(read);
        if (!read) {
          EXPECT_EQ(read.error().kind, StreamErrorKind::TooLong);
        }
        if (c.size > kLimit + 1) {
          EXPECT_FALSE(finished) << "the stopped stream never completes";
        }
        if (!finished) {
          EXPECT_EQ(finished.error().kind, StreamErrorKind::Stopped);
          EXPECT_EQ(finished.error().code, kStreamStopTooLong);
        }
      }
    }
    EXPECT_EQ(co_await round_trip(*l.client, *l.server, text("after"), text("ok")), text("ok"));
  }());
}

TEST_F(QuicEndpointTest, FinishWaitsForThePeerToTakeTheData) {
  // Three stream windows of data the server never reads: nothing past the first window can be
  // acknowledged, so finish() can only end with the server's stop.
  auto server_endpoint = server();
  auto client_endpoint = client();
  run([&]() -> Task<void> {
    auto l = co_await link(client_endpoint, server_endpoint);
    auto uni = co_await l.client->open_uni();
    const Bytes payload(std::size_t{3} * 1'250'000, 1);
    EXPECT_TRUE(co_await (*uni)->write_all(payload));
    runtime::TaskGroup group(co_await boost::asio::this_coro::executor, 1);
    group.try_spawn(stop_first_uni(l.server, 7));
    auto finished = co_await (*uni)->finish();
    EXPECT_FALSE(finished);
    if (!finished) {
      EXPECT_EQ(finished.error().kind, StreamErrorKind::Stopped);
      EXPECT_EQ(finished.error().code, 7u);
    }
    co_await group.stop();
  }());
}

TEST_F(QuicEndpointTest, PeerStreamsOnOutboundConnectionsAreStoppedAndReturnTheirCredit) {
  auto server_endpoint = server();
  auto client_endpoint = client();
  run([&]() -> Task<void> {
    auto l = co_await link(client_endpoint, server_endpoint);
    // More than the client grants any stream: it can only end with the client's stop.
    auto parked = co_await l.server->open_uni();
    EXPECT_TRUE(co_await (*parked)->write_all(Bytes(std::size_t{3} * 1'250'000, 1)));
    auto finished = co_await (*parked)->finish();
    EXPECT_FALSE(finished);
    if (!finished) {
      EXPECT_EQ(finished.error().kind, StreamErrorKind::Stopped);
      EXPECT_EQ(finished.error().code, kStreamStopUnread);
    }
    // Stopped streams give their place back: more than the client's limit of 512 still open.
    int ended = 0;
    for (int i = 0; i < 600; ++i) {
      auto uni = co_await l.server->open_uni();
      if (!uni || !co_await (*uni)->write_all(text("x"))) break;
      co_await (*uni)->finish();
      ++ended;
    }
    EXPECT_EQ(ended, 600);
  }());
}

TEST_F(QuicEndpointTest, SixHundredUniStreamsArriveWithAtMost512OpenAtOnce) {
  constexpr int kStreams = 600;
  constexpr std::size_t kOpenLimit = 512;
  auto server_endpoint = server();
  auto client_endpoint = client();
  run([&]() -> Task<void> {
    auto l = co_await link(client_endpoint, server_endpoint);
    runtime::TaskGroup senders(co_await boost::asio::this_coro::executor, kStreams);
    std::atomic<int> opened{0};
    for (int i = 0; i < kStreams; ++i) senders.try_spawn(send_numbered(l.client, &opened, i));
    // Hold every stream unread until the peer may open no more.
    std::vector<std::unique_ptr<RecvStream>> held;
    while (held.size() < kOpenLimit) {
      auto accepted = co_await l.server->accept_uni();
      EXPECT_TRUE(accepted);
      if (!accepted) co_return;
      held.push_back(std::move(*accepted));
    }
    EXPECT_EQ(co_await round_trip(*l.client, *l.server, text("sync"), text("sync")), text("sync"));
    EXPECT_EQ(opened.load(), static_cast<int>(kOpenLimit));

    std::set<int> seen;
    auto take = [&seen](std::unique_ptr<RecvStream> stream) -> Task<void> {
      auto bytes = co_await stream->read_to_end(16);
      EXPECT_TRUE(bytes && bytes->size() == 2);
      if (bytes && bytes->size() == 2) seen.insert(((*bytes)[0] << 8) | (*bytes)[1]);
    };
    for (auto& stream : held) co_await take(std::move(stream));
    held.clear();
    while (seen.size() < static_cast<std::size_t>(kStreams)) {
      auto accepted = co_await l.server->accept_uni();
      EXPECT_TRUE(accepted);
      if (!accepted) co_return;
      co_await take(std::move(*accepted));
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kStreams));
    EXPECT_EQ(opened.load(), kStreams);
    co_await senders.stop();
  }());
}

TEST_F(QuicEndpointTest, TwoThousandSequentialStreamsReturnTheirCredit) {
  constexpr int kStreams = 2000;
  auto server_endpoint = server();
  auto client_endpoint = client();
  run([&]() -> Task<void> {
    auto l = co_await link(client_endpoint, server_endpoint);
    runtime::TaskGroup group(co_await boost::asio::this_coro::executor, 1);
    group.try_spawn(echo_bi_streams(l.server, kStreams));
    int answered = 0;
    for (int i = 0; i < kStreams; ++i) {
      auto bi = co_await l.client->open_bi();
      if (!bi) break;
      const auto request = text(std::to_string(i));
      if (!co_await bi->send->write_all(request) || !co_await bi->send->finish()) break;
      auto reply = co_await bi->recv->read_to_end(64);
      if (!reply || *reply != request) break;
      ++answered;
    }
    EXPECT_EQ(answered, kStreams);
    co_await group.stop();
  }());
}

TEST_F(QuicEndpointTest, ManyConnectionsAtOnce) {
  constexpr int kConnections = 64;
  auto server_endpoint = server();
  auto client_endpoint = client();
  run([&]() -> Task<void> {
    runtime::TaskGroup group(co_await boost::asio::this_coro::executor, 2 * kConnections + 1);
    Seen seen;
    runtime::Channel<int> done;
    group.try_spawn(accept_all(server_endpoint, &group, &seen));
    for (int i = 0; i < kConnections; ++i) {
      group.try_spawn(connect_and_echo(client_endpoint, server_endpoint->local_address(), i, &done));
    }
    int succeeded = 0;
    for (int i = 0; i < kConnections; ++i) succeeded += (co_await done.recv()).value_or(0);
    EXPECT_EQ(succeeded, kConnections);
    {
      std::lock_guard lock(seen.mutex);
      EXPECT_EQ(seen.identities.size(), static_cast<std::size_t>(kConnections));
    }
    server_endpoint->close();
    co_await group.stop();
  }());
}

TEST_F(QuicEndpointTest, BindFailuresAndAClosedEndpoint) {
  auto first = server();
  ServerConfig config;
  config.identity = *load_certs_and_key(certificate_.cert_path, certificate_.key_path);
  auto taken = Endpoint::bind_unified(runtime_->executor(), first->local_address(), config, client_config());
  EXPECT_FALSE(taken) << "the port is in use";
  config.identity.key = Bytes{1, 2, 3};
  auto bad_key = Endpoint::bind_unified(runtime_->executor(), testing::loopback(), config, client_config());
  EXPECT_FALSE(bad_key) << "GnuTLS refuses the key";

  auto client_endpoint = client();
  run([&]() -> Task<void> {
    EXPECT_FALSE(co_await client_endpoint->accept()) << "a client-only endpoint accepts nothing";
    first->close();
    EXPECT_FALSE(co_await first->accept());
    auto refused = co_await first->connect(client_endpoint->local_address(), "127.0.0.1");
    EXPECT_FALSE(refused);
  }());
}

}  // namespace
}  // namespace velta::network::quic
