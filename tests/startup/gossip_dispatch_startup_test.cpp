// The node's admission services for a connection a UDP hello dialled: the slot comparison asks
// the peer over that connection.
#include "startup/gossip_dispatch_startup.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "network/gossip_codec.hpp"
#include "network/memory_connection.hpp"
#include "runtime/task_group.hpp"
#include "runtime/test_clock.hpp"
#include "runtime/testing.hpp"
#include "testing/captured_log.hpp"

namespace velta::startup {
namespace {

using namespace std::chrono_literals;

// The peer: answers one slot query with `slot`.
runtime::Task<void> answering_peer(std::shared_ptr<network::QuicConnection> peer, std::uint64_t slot) {
  auto accepted = co_await peer->accept_bi();
  if (!accepted) co_return;
  (void)co_await accepted->recv->read_to_end(1 << 20);
  network::GossipMessage reply;
  reply.sender = "peer-key";
  reply.data = network::gossip::SlotResponse{slot};
  (void)co_await accepted->send->write_all(*network::encode_gossip_message(reply));
  (void)co_await accepted->send->finish();
}

TEST(NodeAdmissionServices, TheSlotComparisonAsksThePeerOverTheConnection) {
  boost::asio::io_context ctx;
  auto clock = std::make_shared<runtime::TestClock>();
  runtime::use_test_clock(ctx, clock);
  runtime::TaskGroup tasks(ctx.get_executor(), 4);
  auto pair = network::make_memory_connection_pair(*network::SocketAddr::parse("127.0.0.1:5000"),
                                                   *network::SocketAddr::parse("127.0.0.1:9001"));
  auto services = node_admission_services({nullptr, "own-key", "own-key", {}, nullptr}, {}, nullptr, nullptr);
  test_support::CapturedLog log;
  ASSERT_TRUE(tasks.try_spawn(answering_peer(pair.second, 4'000'000'000)));
  ASSERT_TRUE(tasks.try_spawn(network::immediate_slot_sync_task(services, pair.first, "peer-key")));
  runtime::run_to_completion(ctx, clock->advance(300ms));
  ctx.restart();
  ctx.poll();
  EXPECT_TRUE(log.contains("📊 [NewPeer] Peer peer-key has slot: 4000000000, local: ")) << [&] {
    std::string out;
    for (const auto& line : log.messages()) out += line + "\n";
    return out;
  }();
  runtime::run_to_completion(ctx, tasks.stop());
}

}  // namespace
}  // namespace velta::startup
