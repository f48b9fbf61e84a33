#include "network/peer_slot_query.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <optional>
#include <string>
#include <vector>

#include "network/gossip_codec.hpp"
#include "network/gossip_message.hpp"
#include "network/memory_connection.hpp"
#include "runtime/task_group.hpp"
#include "runtime/test_clock.hpp"
#include "runtime/testing.hpp"
#include "runtime/timer.hpp"
#include "testing/scoped_env.hpp"

namespace velta::network {
namespace {

using namespace std::chrono_literals;
using SlotResult = Result<std::uint64_t, std::string>;

Bytes slot_reply(GossipMessageData data, std::string sender = "PeerB") {
  return encode_gossip_message(GossipMessage{1, std::move(sender), std::move(data), 1, {}}).value();
}

// A SlotResponse message of exactly `size` bytes (its sender padded).
Bytes slot_reply_of_size(std::size_t size) {
  const std::size_t base = slot_reply(gossip::SlotResponse{9}, "").size();
  return slot_reply(gossip::SlotResponse{9}, std::string(size - base, 'x'));
}

// The peer: accepts one stream, keeps the request, answers with `reply` (none: never answers).
runtime::Task<void> slot_peer(std::shared_ptr<QuicConnection> peer, std::optional<Bytes> reply, Bytes* request) {
  auto accepted = co_await peer->accept_bi();
  if (!accepted) co_return;
  auto read = co_await accepted->recv->read_to_end(1 << 20);
  if (read) *request = std::move(*read);
  if (!reply) {
    co_await runtime::sleep(1h);
    co_return;
  }
  (void)co_await accepted->send->write_all(*reply);
  (void)co_await accepted->send->finish();
}

runtime::Task<void> query_into(std::optional<SlotResult>* out, std::shared_ptr<QuicConnection> connection,
                               SlotQueryServices services) {
  auto querying = query_peer_slot(std::move(connection), "PeerB", std::move(services));
  *out = co_await std::move(querying);
}

struct SlotRig {
  SlotRig() { runtime::use_test_clock(ctx, clock); }
  ~SlotRig() { runtime::run_to_completion(ctx, tasks.stop()); }

  SlotQueryServices services() {
    SlotQueryServices s;
    s.own_id = [] { return std::string("NodeA"); };
    s.registry_connection = [this](const std::string&) { return registry; };
    return s;
  }
  void query(std::optional<Bytes> reply, std::shared_ptr<QuicConnection> via = nullptr) {
    ASSERT_TRUE(tasks.try_spawn(slot_peer(pair.second, std::move(reply), &request)));
    ASSERT_TRUE(tasks.try_spawn(query_into(&result, via ? via : pair.first, services())));
    ctx.poll();
  }

  test_support::ScopedEnv env{kSlotQueryTimeoutVar, std::nullopt};
  boost::asio::io_context ctx;
  std::shared_ptr<runtime::TestClock> clock = std::make_shared<runtime::TestClock>();
  runtime::TaskGroup tasks{ctx.get_executor(), 4};
  MemoryConnectionPair pair = make_memory_connection_pair(*SocketAddr::parse("127.0.0.1:5000"),
                                                          *SocketAddr::parse("10.0.0.9:9001"));
  std::shared_ptr<QuicConnection> registry;
  Bytes request;
  std::optional<SlotResult> result;
};

TEST(PeerSlotQuery, TimeOutSetting) {
  const std::pair<std::optional<std::string>, std::chrono::milliseconds> cases[] = {
      {std::nullopt, 4000ms}, {"100", 500ms},  {"60000", 15000ms}, {"abc", 4000ms},
      {"-5", 4000ms},         {"", 4000ms},    {"+700", 700ms},    {"99999999999999999999999", 4000ms},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.value_or("(unset)"));
    EXPECT_EQ(slot_query_timeout(value), expected);
  }
}

TEST(PeerSlotQuery, AsksWithASlotQueryAndReadsTheSlot) {
  SlotRig rig;
  rig.query(slot_reply(gossip::SlotResponse{4242}));
  ASSERT_TRUE(rig.result);
  ASSERT_TRUE(*rig.result) << rig.result->error();
  EXPECT_EQ(**rig.result, 4242u);
  auto asked = decode_gossip_message(rig.request);
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->protocol_version, 1);
  EXPECT_EQ(asked->sender, "NodeA");
  EXPECT_TRUE(std::holds_alternative<gossip::SlotQuery>(asked->data));
  EXPECT_EQ(asked->ttl, 1);
  EXPECT_TRUE(asked->known_peers.empty());
}

TEST(PeerSlotQuery, Replies) {
  struct Case {
    const char* name;
    Bytes reply;
    std::optional<std::uint64_t> slot;
    std::string error_start;
  };
  const Case cases[] = {
      {"exactly 8192 bytes", slot_reply_of_size(kSlotReplyLimit), 9, ""},
      {"8193 bytes", slot_reply_of_size(kSlotReplyLimit + 1), std::nullopt, "Failed to read slot response: "},
      {"empty", {}, std::nullopt, "Peer closed connection without response"},
      {"a Pong", slot_reply(gossip::Pong{}), std::nullopt, "Unexpected response type from peer PeerB"},
      {"garbage", {0xff, 0xff, 0xff}, std::nullopt, "Failed to deserialize slot response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SlotRig rig;
    rig.query(c.reply);
    ASSERT_TRUE(rig.result);
    if (c.slot) {
      ASSERT_TRUE(*rig.result) << rig.result->error();
      EXPECT_EQ(**rig.result, *c.slot);
    } else {
      ASSERT_FALSE(*rig.result);
      EXPECT_TRUE(rig.result->error().starts_with(c.error_start)) << rig.result->error();
    }
  }
}

TEST(PeerSlotQuery, ASilentPeerTimesOutAfterTheDefaultFourSeconds) {
  SlotRig rig;
  rig.query(std::nullopt);
  runtime::run_to_completion(rig.ctx, rig.clock->advance(3999ms));
  EXPECT_FALSE(rig.result);
  runtime::run_to_completion(rig.ctx, rig.clock->advance(1ms));
  rig.ctx.poll();
  ASSERT_TRUE(rig.result);
  ASSERT_FALSE(*rig.result);
  EXPECT_EQ(rig.result->error(), "Timeout waiting for slot response");
}

TEST(PeerSlotQuery, AClosedConnectionFallsBackToTheRegistrysConnection) {
  SlotRig rig;
  auto stale = make_memory_connection_pair(*SocketAddr::parse("127.0.0.1:5001"), *SocketAddr::parse("10.0.0.9:9001"));
  stale.first->close(0, "stale");
  rig.registry = rig.pair.first;
  rig.query(slot_reply(gossip::SlotResponse{77}), stale.first);
  ASSERT_TRUE(rig.result);
  ASSERT_TRUE(*rig.result) << rig.result->error();
  EXPECT_EQ(**rig.result, 77u);
}

TEST(PeerSlotQuery, AClosedConnectionWithoutARegistryConnectionGivesTheFirstError) {
  SlotRig rig;
  auto stale = make_memory_connection_pair(*SocketAddr::parse("127.0.0.1:5001"), *SocketAddr::parse("10.0.0.9:9001"));
  stale.first->close(0, "stale");
  rig.query(slot_reply(gossip::SlotResponse{77}), stale.first);
  ASSERT_TRUE(rig.result);
  ASSERT_FALSE(*rig.result);
  EXPECT_TRUE(rig.result->error().starts_with("Failed to open stream for slot query: LocallyClosed"))
      << rig.result->error();
}

}  // namespace
}  // namespace velta::network
