#include "network/udp_socket.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <vector>

#include "network/gossip_codec.hpp"
#include "network/gossip_socket.hpp"
#include "network/udp_frame.hpp"
#include "network/udp_receive.hpp"
#include "network/udp_send.hpp"
#include "runtime/task_group.hpp"
#include "runtime/testing.hpp"
#include "testing/captured_log.hpp"

namespace velta::network {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<GossipUdpSocket> loopback_gossip_socket() { return bind_gossip_socket("127.0.0.1", 0).value(); }

// Runs `ctx` until `done` holds, for at most 10 s.
template <class Done>
bool run_until(boost::asio::io_context& ctx, Done done) {
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < give_up) {
    ctx.restart();
    ctx.run_for(10ms);
  }
  return done();
}

TEST(UdpSocket, OneSharedSocketOverACopyOfTheDescriptor) {
  boost::asio::io_context ctx;
  auto gossip = loopback_gossip_socket();
  auto first = shared_udp_socket(*gossip, ctx.get_executor()).value();
  auto second = shared_udp_socket(*gossip, ctx.get_executor()).value();
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->local_addr().value().port, gossip->port());
  first.reset();
  second.reset();
  ctx.poll();
  // Closing the Asio socket left the gossip descriptor open: a new one adopts it again.
  auto again = shared_udp_socket(*gossip, ctx.get_executor());
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->local_addr().value().port, gossip->port());
}

TEST(UdpSocket, LoopbackRoundTripThroughTheReceiveLoop) {
  boost::asio::io_context ctx;
  auto receiving_gossip = loopback_gossip_socket();
  auto sending_gossip = loopback_gossip_socket();
  auto receiving = shared_udp_socket(*receiving_gossip, ctx.get_executor()).value();
  auto sending = shared_udp_socket(*sending_gossip, ctx.get_executor()).value();

  std::vector<GossipMessage> dispatched;
  UdpReceiveServices services;
  services.admit = [](const IpAddr&) { return true; };
  services.dispatch = [&](GossipMessage m, SocketAddr) -> runtime::Task<void> {
    dispatched.push_back(std::move(m));
    co_return;
  };
  UdpReceiver receiver(ctx.get_executor(), services);
  runtime::TaskGroup loop(ctx.get_executor(), 1);
  ASSERT_TRUE(loop.try_spawn(receiver.run(receiving)));

  const Bytes datagram =
      frame_udp_datagram(UdpFrameKind::message, encode_gossip_message(new_gossip_message("x", gossip::Ping{})).value());
  std::optional<Result<void, GossipError>> sent;
  runtime::TaskGroup senders(ctx.get_executor(), 1);
  auto send = [&]() -> runtime::Task<void> {
    sent = co_await send_udp_datagram(datagram, "peer", SocketAddr{*IpAddr::parse("127.0.0.1"), receiving_gossip->port()},
                                      sending);
  };
  ASSERT_TRUE(senders.try_spawn(send()));
  ASSERT_TRUE(run_until(ctx, [&] { return !dispatched.empty(); }));
  ASSERT_TRUE(sent && *sent);
  EXPECT_EQ(dispatched[0].sender, fmt::format("127.0.0.1:{}", sending_gossip->port()));
  EXPECT_EQ(dispatched[0].data, GossipMessageData(gossip::Ping{}));
  // Stopping the loop ends its pending receive without a receive error.
  test_support::CapturedLog log;
  loop.cancel_all();
  ASSERT_TRUE(run_until(ctx, [&] { return loop.size() == 0; }));
  EXPECT_FALSE(log.contains("UDP recv_from failed"));
  runtime::run_to_completion(ctx, receiver.stop());
}

TEST(UdpSend, SizeGuardAndSocketErrors) {
  boost::asio::io_context ctx;
  auto gossip = loopback_gossip_socket();
  auto socket = shared_udp_socket(*gossip, ctx.get_executor()).value();
  const SocketAddr self{*IpAddr::parse("127.0.0.1"), gossip->port()};
  test_support::CapturedLog log;
  auto send = [&](std::size_t n, SocketAddr to) {
    return runtime::run_to_completion(ctx, send_udp_datagram(Bytes(n, 0x41), "peer", to, socket));
  };
  EXPECT_TRUE(send(kMaxUdpDatagramBytes, self));
  EXPECT_TRUE(send(0, self));
  auto too_large = send(kMaxUdpDatagramBytes + 1, self);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), GossipError::send_failed("peer", "Payload too large for UDP: 8193 bytes"));
  EXPECT_TRUE(log.contains("[UDP SIZE GUARD] Payload too large for UDP (8193 bytes > 8192 limit), skipping send to peer@"));
  // Through the gossip socket: its shared Asio socket.
  EXPECT_TRUE(runtime::run_to_completion(ctx, send_udp_datagram(Bytes{1, 2}, "peer", self, gossip)));
  // An IPv6 destination from an IPv4 socket fails with the socket's error text.
  auto failed = send(10, *SocketAddr::parse("[::1]:9"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, GossipErrorKind::SendFailed);
  EXPECT_TRUE(log.contains(fmt::format("UDP send to peer@[::1]:9 failed: {}", failed.error().detail)));
}

}  // namespace
}  // namespace velta::network
