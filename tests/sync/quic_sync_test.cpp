// The QUIC sync request over an in-memory connection, the snapshot lookup of a peer's id by its
// HTTP address, and the HTTP-then-QUIC fetch.
#include "sync/quic_sync.hpp"

#include <gtest/gtest.h>

#include "network/gossip_codec.hpp"
#include "network/memory_connection.hpp"
#include "network/peer_snapshot.hpp"
#include "network/quic_transport.hpp"
#include "sync/fake_sync_peer.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace velta::sync {
namespace {

using namespace std::chrono_literals;
using sync_test::drive_until;
using sync_test::FakeSyncPeer;
using sync_test::test_block;

std::shared_ptr<network::PeerSnapshotCache> quic_snapshot(std::vector<network::PeerSnapshotEntry> entries) {
  auto cache = std::make_shared<network::PeerSnapshotCache>();
  (*cache->snapshot.try_write())->entries = std::move(entries);
  return cache;
}

network::PeerSnapshotEntry quic_entry(std::string id, std::optional<std::string> quic, std::optional<std::string> udp,
                                      std::optional<std::uint16_t> http) {
  network::PeerSnapshotEntry e;
  e.node_id = std::move(id);
  e.quic_addr = std::move(quic);
  e.udp_addr = std::move(udp);
  e.advertised_http_port = http;
  return e;
}

TEST(PeerIdForHttpAddress, PortTableAndAdvertisedPort) {
  auto plain = quic_snapshot({quic_entry("p", "10.0.0.2:9001", std::nullopt, std::nullopt)});
  auto advertised = quic_snapshot({quic_entry("a", "10.0.0.2:9001", std::nullopt, 8899),
                                   quic_entry("u", std::nullopt, "10.0.0.3:8001", 8080)});
  const std::tuple<network::PeerSnapshotCache*, std::string, std::optional<std::string>> cases[] = {
      {plain.get(), "10.0.0.2:8901", "p"},
      {plain.get(), "http://10.0.0.2:8901/", "p"},
      {plain.get(), "10.0.0.2:8899", std::nullopt},
      {advertised.get(), "10.0.0.2:8899", "a"},
      {advertised.get(), "10.0.0.2:8901", "a"},
      {advertised.get(), "10.0.0.3:8080", "u"},
      {advertised.get(), "localhost:8899", std::nullopt},
      {advertised.get(), "[::1]:8899", std::nullopt},
      {advertised.get(), "10.0.0.2:+8899", "a"},
      {advertised.get(), "10.0.0.2:x", std::nullopt},
      {nullptr, "10.0.0.2:8901", std::nullopt},
  };
  for (const auto& [cache, address, expected] : cases) {
    EXPECT_EQ(peer_id_for_http_address(address, cache), expected) << address;
  }
  auto busy = plain->snapshot.try_write();
  EXPECT_EQ(peer_id_for_http_address("10.0.0.2:8901", plain.get()), std::nullopt);
}

// One peer on the far side of an in-memory connection, answering each sync request with `reply`
// (nothing at all when it is empty and `silent`).
struct QuicPeer {
  boost::asio::io_context ctx{1};
  std::shared_ptr<runtime::TestClock> clock = std::make_shared<runtime::TestClock>();
  std::shared_ptr<network::QuicTransport> transport = std::make_shared<network::QuicTransport>();
  network::MemoryConnectionPair pair;
  std::vector<network::GossipMessage> requests;
  Bytes reply;
  bool silent = false;

  QuicPeer() {
    runtime::use_test_clock(ctx, clock);
    pair = network::make_memory_connection_pair(*network::SocketAddr::parse("10.0.0.1:9001"),
                                                *network::SocketAddr::parse("10.0.0.2:9001"));
    (*transport->active_connections.try_write())->emplace("peer-1", pair.first);
    runtime::test::spawn(ctx, [this]() -> runtime::Task<void> {
      for (;;) {
        auto stream = co_await pair.second->accept_bi();
        if (!stream) co_return;
        auto request = co_await stream->recv->read_to_end(1 << 20);
        if (request) {
          auto decoded = network::decode_gossip_message(ByteView(request->data(), request->size()));
          if (decoded) requests.push_back(*decoded);
        }
        if (silent) {
          held.push_back(std::move(*stream));
          continue;
        }
        co_await stream->send->write_all(reply);
        co_await stream->send->finish();
      }
    });
  }

  ~QuicPeer() {
    pair.first->close(0, "done");
    held.clear();
    ctx.restart();
    ctx.poll();
  }

  Bytes encoded(network::GossipMessageData data) {
    network::GossipMessage m;
    m.sender = "peer-1";
    m.data = std::move(data);
    return *network::encode_gossip_message(m);
  }

  std::optional<Result<std::vector<blockchain::Block>>> request(std::string id) {
    std::optional<Result<std::vector<blockchain::Block>>> out;
    runtime::test::spawn(ctx, [&, id]() -> runtime::Task<void> {
      out = co_await quic_sync_request(transport, "me", id, 5, 9);
    });
    drive_until(ctx, [&] { return out.has_value(); });
    return out;
  }

  std::vector<network::BiStream> held;
};

TEST(QuicSyncRequest, RepliesAndFailures) {
  QuicPeer peer;
  const auto a = test_block(5, "a");
  peer.reply = peer.encoded(network::gossip::ResyncResponse{{a, test_block(6, "b", "a")}});
  auto got = peer.request("peer-1");
  ASSERT_TRUE(got && *got) << (got ? got->error() : "no result");
  EXPECT_EQ((*got)->size(), 2u);
  ASSERT_EQ(peer.requests.size(), 1u);
  EXPECT_EQ(peer.requests[0].sender, "me");
  EXPECT_EQ(peer.requests[0].ttl, 0);
  auto* range = std::get_if<network::gossip::RequestBlockRange>(&peer.requests[0].data);
  ASSERT_NE(range, nullptr);
  EXPECT_EQ(range->from, 5u);
  EXPECT_EQ(range->to, 9u);

  peer.reply.clear();
  got = peer.request("peer-1");
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE((*got)->empty());

  peer.reply = peer.encoded(network::gossip::BlockResponse{a, "a"});
  EXPECT_EQ(peer.request("peer-1")->error(), "Unexpected QUIC sync response type: BlockResponse");

  peer.reply = Bytes(11'000'000, 0);
  EXPECT_TRUE(peer.request("peer-1")->error().starts_with("QUIC read error: ")) << peer.request("peer-1")->error();

  peer.reply = Bytes{1, 2};
  EXPECT_TRUE(peer.request("peer-1")->error().starts_with("Failed to deserialize QUIC sync response: "));

  EXPECT_EQ(peer.request("peer-2")->error(), "No active QUIC connection to peer-2");
  std::optional<Result<std::vector<blockchain::Block>>> no_transport;
  runtime::test::spawn(peer.ctx, [&]() -> runtime::Task<void> {
    no_transport = co_await quic_sync_request(nullptr, "me", "peer-1", 5, 9);
  });
  ASSERT_TRUE(drive_until(peer.ctx, [&] { return no_transport.has_value(); }));
  EXPECT_EQ(no_transport->error(), "QUIC transport not initialized");
}

TEST(QuicSyncRequest, APeerThatNeverAnswersTimesOutAfterFifteenSeconds) {
  QuicPeer peer;
  peer.silent = true;
  std::optional<Result<std::vector<blockchain::Block>>> out;
  runtime::test::spawn(peer.ctx, [&]() -> runtime::Task<void> {
    out = co_await quic_sync_request(peer.transport, "me", "peer-1", 5, 9);
  });
  ASSERT_TRUE(drive_until(peer.ctx, [&] { return peer.requests.size() == 1; }));
  runtime::run_to_completion(peer.ctx, peer.clock->advance(14s));
  EXPECT_FALSE(out.has_value());
  runtime::run_to_completion(peer.ctx, peer.clock->advance(1s));
  ASSERT_TRUE(drive_until(peer.ctx, [&] { return out.has_value(); }));
  EXPECT_EQ(out->error(), "Timeout reading QUIC sync response");
}

TEST(FetchWithFallback, HttpFirstThenQuic) {
  QuicPeer quic;
  FakeSyncPeer http(quic.ctx);
  test_support::TempDir no_curl;
  test_support::ScopedEnv path("PATH", no_curl.path().string());
  QuicSyncRoute route;
  route.snapshot = quic_snapshot({quic_entry("peer-1", "127.0.0.1:9001", std::nullopt, http.port())});
  route.transport = quic.transport;
  route.sender = "me";
  auto fetch = [&](const std::string& peer) {
    std::optional<Result<std::vector<blockchain::Block>>> out;
    runtime::test::spawn(quic.ctx, [&, peer]() -> runtime::Task<void> {
      out = co_await fetch_blocks_with_fallback(peer, 5, 9, route);
    });
    EXPECT_TRUE(drive_until(quic.ctx, [&] { return out.has_value(); }));
    return std::move(*out);
  };

  http.on_json("/api/blocks_by_slot", "[]");
  auto empty = fetch(http.address());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(quic.requests.empty());

  http.on_json("/api/blocks_by_slot", "{}", 503);
  quic.reply = quic.encoded(network::gossip::ResyncResponse{{test_block(5, "a")}});
  auto over_quic = fetch(http.address());
  ASSERT_TRUE(over_quic) << over_quic.error();
  EXPECT_EQ(over_quic->size(), 1u);
  EXPECT_EQ(quic.requests.size(), 1u);

  quic.reply.clear();
  EXPECT_EQ(fetch(http.address()).error(), "Peer " + http.address() + " could not provide blocks over HTTP or QUIC");
  EXPECT_EQ(quic.requests.size(), 2u);

  EXPECT_EQ(fetch("127.0.0.1:1").error(), "Peer 127.0.0.1:1 could not provide blocks over HTTP or QUIC");
  EXPECT_EQ(quic.requests.size(), 2u);
}

}  // namespace
}  // namespace velta::sync
