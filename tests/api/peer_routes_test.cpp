#include "api/peer_routes.hpp"

#include <gtest/gtest.h>

#include "blockchain/state/chain_state.hpp"
#include "peer_support.hpp"
#include "runtime/testing.hpp"
#include "testing/captured_log.hpp"

namespace velta::api {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

struct PeerStatusRig : test::PeerRig {
  std::shared_ptr<blockchain::ChainLock> chain = std::make_shared<blockchain::ChainLock>();
  std::optional<std::uint64_t> runtime_slot;

  NetworkReportSources with_chain() {
    NetworkReportSources s = sources();
    s.status.chain.chain = [this] { return chain; };
    s.status.chain.runtime_slot = [this] { return runtime_slot; };
    return s;
  }
};

TEST(PeerStatus, IsolatedUntilOnePeerIsKnown) {
  PeerStatusRig rig;
  (*rig.chain->try_write())->current_slot = 77;
  json doc = test::reply_body(runtime::run_to_completion(handle_peer_status(rig.with_chain())));
  EXPECT_EQ(doc, json({{"current_slot", 77}, {"peer_count", 0}, {"status", "isolated"}}));
  rig.add("p", 900s);
  doc = test::reply_body(runtime::run_to_completion(handle_peer_status(rig.with_chain())));
  EXPECT_EQ(doc, json({{"current_slot", 77}, {"peer_count", 1}, {"status", "connected"}}));
}

TEST(PeerStatus, BusyChainLockFallsBackToTheSlotManagerAfterTwoSeconds) {
  for (const std::optional<std::uint64_t> manager_slot : {std::optional<std::uint64_t>(91), std::optional<std::uint64_t>()}) {
    PeerStatusRig rig;
    rig.runtime_slot = manager_slot;
    test::ClockedReplies world;
    auto writer = runtime::run_to_completion(world.ctx, rig.chain->write());
    test_support::CapturedLog log;
    const NetworkReportSources s = rig.with_chain();
    std::optional<http::Response> reply;
    world.start(handle_peer_status(s), reply);
    world.advance(std::chrono::milliseconds(1999));
    EXPECT_FALSE(reply);
    world.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(reply);
    EXPECT_EQ(test::reply_body(*reply)["current_slot"], manager_slot.value_or(0));
    EXPECT_EQ(log.count("[/api/peer_status] Blockchain read lock timed out, using cached slot"), 1u);
  }
}

TEST(AddPeer, RegistersOnceAndRefusesWhatIsNoSocketAddress) {
  test::PeerRig rig;
  const NetworkReportSources s = rig.sources();
  const json ok = {{"message", "Peer added via API"}, {"peer_id", "10.0.0.5:8001"}, {"status", "ok"}};
  EXPECT_EQ(test::reply_body(handle_add_peer(s, "10.0.0.5:8001")), ok);
  auto record = rig.manager->peers().get("10.0.0.5:8001");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->score.load(), 50);
  const auto addr = network::SocketAddr::parse("10.0.0.5:8001");
  EXPECT_EQ(record->quic_addr, addr);
  EXPECT_EQ(record->udp_addr, addr);
  ASSERT_TRUE(record->gossip_state);
  EXPECT_EQ(record->gossip_state->addr, *addr);
  EXPECT_FALSE(record->quic_state);
  EXPECT_EQ(record->last_seen(), rig.t);

  rig.t += 10s;
  rig.manager->peers().update("10.0.0.5:8001", [](network::PeerInfo& p) { p.score.store(7); });
  EXPECT_EQ(test::reply_body(handle_add_peer(s, "10.0.0.5:8001")), ok);
  EXPECT_EQ(rig.manager->peers().get("10.0.0.5:8001")->score.load(), 7);
  EXPECT_EQ(rig.manager->peers().size(), 1u);
  // Another text for the same address is another peer.
  EXPECT_EQ(test::reply_body(handle_add_peer(s, "[2001:db8::5]:8001"))["status"], "ok");
  EXPECT_EQ(rig.manager->peers().size(), 2u);

  for (const char* bad : {"node.example:8001", "10.0.0.5", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(test::reply_body(handle_add_peer(s, bad)),
              json({{"message", std::string("Invalid peer address ") + bad + ": invalid socket address syntax"},
                    {"status", "error"}}));
  }
  EXPECT_EQ(rig.manager->peers().size(), 2u);
}

TEST(AddPeer, TableOfTenThousandTakesNoNewPeer) {
  test::PeerRig rig;
  for (std::size_t i = 0; i + 1 < network::kMaxPeers; ++i) rig.add("p" + std::to_string(i), 900s);
  const NetworkReportSources s = rig.sources();
  EXPECT_EQ(test::reply_body(handle_add_peer(s, "10.0.0.1:1"))["status"], "ok");
  EXPECT_EQ(test::reply_body(handle_add_peer(s, "10.0.0.1:2")),
            json({{"message", "Peer table full"}, {"status", "error"}}));
  EXPECT_EQ(test::reply_body(handle_add_peer(s, "10.0.0.1:1"))["status"], "ok");  // known: same reply
  EXPECT_EQ(rig.manager->peers().size(), network::kMaxPeers);
}

TEST(AddPeer, QueryGuardWantsExactlyOnePeer) {
  const http::Guard guard = peers_add_query_guard();
  const struct {
    const char* query;
    bool passes;
  } cases[] = {{"peer=10.0.0.5:8001", true}, {"peer=10.0.0.5%3A8001&x=1", true}, {"", false},
               {"other=1", false},           {"peer=a&peer=b", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    http::Request request;
    request.query = c.query;
    const auto refused = guard.check(request);
    EXPECT_EQ(!refused, c.passes);
    if (refused) {
      EXPECT_EQ(refused->kind, http::RejectionKind::bad_request);
    }
  }
}

TEST(AddPeer, HandlerTakesTheDecodedText) {
  test::PeerRig rig;
  http::Request request;
  request.query = "peer=10.0.0.5%3A8001";
  const http::Response reply = runtime::run_to_completion(add_peer_handler(rig.sources())(request, {}));
  EXPECT_EQ(test::reply_body(reply)["peer_id"], "10.0.0.5:8001");
  EXPECT_TRUE(rig.manager->peers().contains("10.0.0.5:8001"));
}

}  // namespace
}  // namespace velta::api
