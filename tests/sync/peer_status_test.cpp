// The peer status check, the tip and block-count probes, ranking and the genesis check, against
// fake peers on 127.0.0.1 named through VELTA_SYNC_HTTP_EXTRA_PEERS.
#include "sync/peer_status.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "blockchain/genesis_block.hpp"
#include "blockchain/state/chain_state.hpp"
#include "network/peer_manager.hpp"
#include "node/config.hpp"
#include "sync/fake_sync_peer.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "validator/node_accessors.hpp"

namespace velta::sync {
namespace {

using namespace std::chrono_literals;
using sync_test::blocks_body;
using sync_test::drive_until;
using sync_test::FakeSyncPeer;
using sync_test::run_on;
using sync_test::test_block;


std::shared_ptr<blockchain::ChainLock> chain_at(std::uint64_t slot, std::uint64_t height, std::string hash = "tip") {
  auto chain = std::make_shared<blockchain::ChainLock>();
  auto guard = chain->try_write();
  auto block = test_block(slot, std::move(hash));
  block.index = height;
  (*guard)->chain.push_back(block);
  (*guard)->highest_index = height;
  return chain;
}

std::shared_ptr<network::PeerManager> status_manager() {
  auto config = std::make_shared<node::NodeConfig>();
  config->http_port = 1;
  return std::make_shared<network::PeerManager>(config, nullptr, network::PeerManager::Now{},
                                                [] { return std::shared_ptr<network::QuicTransport>(); });
}

// Fake peers answering /api/chain_info with (slot, height) each, named as the extra sync peers.
struct StatusPeers {
  boost::asio::io_context ctx{1};
  std::vector<std::unique_ptr<FakeSyncPeer>> peers;
  std::optional<test_support::ScopedEnv> env;
  test_support::TempDir no_curl;
  test_support::ScopedEnv path{"PATH", no_curl.path().string()};
  test_support::ScopedEnv node_id{"NODE_ID", "status-test-node"};

  explicit StatusPeers(const std::vector<std::optional<PeerTip>>& tips, std::vector<std::string> extra = {}) {
    std::string list;
    for (const auto& tip : tips) {
      peers.push_back(std::make_unique<FakeSyncPeer>(ctx));
      if (tip) {
        peers.back()->on_json("/api/chain_info", nlohmann::json{{"last_block_slot", tip->first},
                                                                {"block_height", tip->second}}.dump());
      } else {
        peers.back()->on_json("/ledger/slots", "{}", 500);
      }
      list += (list.empty() ? "" : ",") + peers.back()->address();
    }
    for (const auto& e : extra) list += (list.empty() ? "" : ",") + e;
    env.emplace(std::initializer_list<std::pair<const char*, std::optional<std::string>>>{
        {"VELTA_SYNC_HTTP_EXTRA_PEERS", list}, {"VELTA_SYNC_ALLOW_ZERO_STAKE_PEERS", std::nullopt}});
  }
};

PeerStatusSources quiet_sources(bool startup_done = false) {
  PeerStatusSources s;
  s.consensus_manager = [] { return std::shared_ptr<runtime::RwLock<consensus::ConsensusManager>>(); };
  s.startup_sync_complete = [startup_done] { return startup_done; };
  return s;
}

TEST(PeerStatusCheck, WithoutAPeerManagerTheNodeCountsAsSynced) {
  boost::asio::io_context ctx{1};
  auto status = run_on(ctx, peer_status_check(chain_at(10, 3), nullptr, quiet_sources()));
  EXPECT_EQ(status.size(), 14u);
  EXPECT_EQ(status["current_slot"], 10u);
  EXPECT_EQ(status["max_peer_slot"], 10u);
  EXPECT_EQ(status["max_peer_block_height"], 3u);
  EXPECT_EQ(status["blocks_behind"], 0u);
  EXPECT_EQ(status["is_synced"], true);
  EXPECT_EQ(status["sync_percentage"], 100.0);
  EXPECT_EQ(status["sync_threshold_slots"], 4u);
  EXPECT_EQ(status["trust_mode"]["last_mode"], "none");
  const auto record = validator::sync_status_record();
  EXPECT_EQ(record.highest_peer_slot, 10u);
  EXPECT_LE(record.age_secs, 1u);
}

TEST(PeerStatusCheck, SilentPeersFallBackToGossipHeightsAndAreRecorded) {
  StatusPeers world({std::nullopt, std::nullopt});
  auto manager = status_manager();
  network::PeerInfo info("gossip-peer", network::PeerClock::now());
  info.best_block_index.store(50);
  manager->peers().insert_or_assign("gossip-peer", std::move(info));
  auto status = run_on(world.ctx, peer_status_check(chain_at(10, 3), manager, quiet_sources()));
  EXPECT_EQ(status["max_peer_slot"], 10u);
  EXPECT_EQ(status["max_peer_block_height"], 50u);
  EXPECT_EQ(status["blocks_behind"], 47u);
  EXPECT_EQ(status["is_synced"], false);
  EXPECT_EQ(status["peer_status_candidates"], 2u);
  EXPECT_EQ(status["peer_status_responses"], 0u);
  EXPECT_TRUE(validator::peer_status_check_is_stale(30));
  for (const auto& peer : world.peers) EXPECT_TRUE(has_probe_failure(peer->address()));
}

TEST(PeerStatusCheck, MedianClampAndThresholds) {
  struct Case {
    std::vector<std::optional<PeerTip>> tips;
    std::uint64_t local_slot, local_height;
    bool startup_done;
    std::uint64_t max_height, slots_behind, blocks_behind;
    bool synced;
  };
  const Case cases[] = {
      {{PeerTip{5, 100}, PeerTip{5, 101}, PeerTip{5, 900}}, 5, 100, false, 101, 0, 1, true},
      {{PeerTip{5, 100}, PeerTip{5, 900}}, 5, 100, false, 900, 0, 800, false},
      {{PeerTip{5, 100}, PeerTip{5, 101}, PeerTip{5, 201}}, 5, 100, false, 201, 0, 101, false},
      {{PeerTip{1002, 140}}, 1000, 100, true, 140, 2, 0, true},
      {{PeerTip{1002, 150}}, 1000, 100, true, 150, 2, 50, false},
      {{PeerTip{1003, 140}}, 1000, 100, true, 140, 3, 40, false},
      {{PeerTip{1003, 101}}, 1000, 100, false, 101, 3, 1, true},
      {{PeerTip{1004, 101}}, 1000, 100, false, 101, 4, 1, false},
      {{PeerTip{1003, 102}}, 1000, 100, false, 102, 3, 2, false},
      {{PeerTip{900, 90}}, 1000, 100, false, 90, 0, 0, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    StatusPeers world(c.tips);
    auto manager = status_manager();
    auto status = run_on(
        world.ctx, peer_status_check(chain_at(c.local_slot, c.local_height), manager, quiet_sources(c.startup_done)));
    EXPECT_EQ(status["max_peer_block_height"], c.max_height) << i;
    EXPECT_EQ(status["slots_behind"], c.slots_behind) << i;
    EXPECT_EQ(status["blocks_behind"], c.blocks_behind) << i;
    EXPECT_EQ(status["is_synced"], c.synced) << i;
    EXPECT_EQ(status["peer_status_responses"], c.tips.size()) << i;
  }
}

TEST(PeerTipAndCount, MaximaOverAnsweringPeers) {
  StatusPeers world({PeerTip{30, 3}, PeerTip{40, 2}, std::nullopt});
  auto manager = status_manager();
  auto tip = run_on(world.ctx, peer_tip_slot(manager));
  EXPECT_EQ(tip.value_or(0), 40u);
  EXPECT_TRUE(has_probe_failure(world.peers[2]->address()));
  EXPECT_FALSE(has_probe_failure(world.peers[0]->address()));
  auto count = run_on(world.ctx, peer_block_count(manager));
  EXPECT_EQ(count.value_or(0), 3u);

  world.peers[2]->on_json("/health", R"({"block_height":0})");
  EXPECT_EQ(run_on(world.ctx, peer_actual_height(world.peers[2]->address())).value_or(9), 0u);
  world.peers[2]->on_json("/health", "{}", 503);
  EXPECT_EQ(run_on(world.ctx, peer_actual_height(world.peers[2]->address())).error(),
            "Could not get actual height from peer");
  world.peers[2]->on_json("/ledger/slots", R"({"block_height":120})");
  EXPECT_EQ(run_on(world.ctx, probe_ledger_slots(world.peers[2]->address())).value_or(0), 120u);

  StatusPeers silent({std::nullopt});
  EXPECT_EQ(run_on(silent.ctx, peer_tip_slot(status_manager())).error(), "No peers responded with tip slot");
  EXPECT_EQ(run_on(silent.ctx, peer_block_count(status_manager())).error(),
            "No peers responded with actual block height");
}

TEST(PeerRanking, OrderAndLogLine) {
  auto ranked_peer = [](std::string addr, std::uint64_t slot, std::uint64_t height, bool authority, bool useful,
                        bool same_tip, bool ok = true) {
    return RankedSyncPeer{SyncPeerCandidate{std::move(addr), std::nullopt}, slot, height, authority, useful, same_tip,
                          ok};
  };
  std::vector<RankedSyncPeer> ranked = {
      ranked_peer("far-observer", 900, 90, false, true, false), ranked_peer("same", 10, 5, true, false, true),
      ranked_peer("b", 8, 4, true, false, false),               ranked_peer("a", 8, 4, true, false, false),
      ranked_peer("taller", 8, 6, true, false, false),           ranked_peer("silent", 0, 0, true, false, false, false),
  };
  sort_ranked_peers(ranked);
  std::vector<std::string> order;
  for (const auto& r : ranked) order.push_back(r.candidate.http_addr);
  EXPECT_EQ(order, (std::vector<std::string>{"taller", "a", "b", "silent", "same", "far-observer"}));
  EXPECT_EQ(ranked_peers_log_text({ranked_peer("x", 1, 2, true, false, true)}),
            "x(slot=1,h=2,authority=true,useful=false,same_tip=true)");
  std::vector<RankedSyncPeer> many(20, ranked_peer("p", 1, 1, false, false, false));
  const std::string line = ranked_peers_log_text(many);
  EXPECT_EQ(std::count(line.begin(), line.end(), '('), 6);
}

TEST(PeerRanking, ADifferingTipRanksBeforeOurOwn) {
  StatusPeers world({PeerTip{10, 5}, PeerTip{8, 4}});
  world.peers[0]->on_json("/health", R"({"latest_block_hash":"local"})");
  world.peers[1]->on_json("/health", R"({"latest_block_hash":"other"})");
  std::vector<SyncPeerCandidate> candidates = {{world.peers[0]->address(), std::nullopt},
                                               {world.peers[1]->address(), std::nullopt}};
  auto config = std::make_shared<const node::NodeConfig>();
  auto ranked = run_on(world.ctx, rank_sync_peers(candidates, "local", config, 10, 5));
  ASSERT_EQ(ranked.size(), 2u);
  EXPECT_EQ(ranked[0].http_addr, world.peers[1]->address());
  const auto before = world.peers[0]->targets.size();
  auto single = run_on(world.ctx, rank_sync_peers({candidates[0]}, "local", config, 10, 5));
  EXPECT_EQ(single.size(), 1u);
  EXPECT_EQ(world.peers[0]->targets.size(), before);
}

TEST(PeerGenesisCheck, SameEmptyUnreachableDifferentAndRestored) {
  StatusPeers world({PeerTip{1, 1}, PeerTip{1, 1}, PeerTip{1, 1}, PeerTip{1, 1}});
  world.peers[0]->on_json("/api/blocks_by_slot", blocks_body({test_block(0, "g0")}));
  world.peers[1]->on_json("/api/blocks_by_slot", "[]");
  world.peers[2]->on_json("/api/blocks_by_slot", blocks_body({test_block(0, "elsewhere")}));
  const std::string computed = blockchain::compute_genesis_hash().hash;
  world.peers[3]->on_json("/api/blocks_by_slot", blocks_body({test_block(0, computed)}));
  std::string closed;
  {
    boost::asio::ip::tcp::acceptor probe(world.ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed = "127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  }
  auto genesis_chain = chain_at(0, 0, "g0");
  const std::pair<std::string, std::optional<bool>> cases[] = {
      {world.peers[0]->address(), true}, {world.peers[1]->address(), true}, {closed, true},
      {world.peers[2]->address(), false}};
  for (const auto& [peer, expected] : cases) {
    EXPECT_EQ(run_on(world.ctx, check_peer_genesis(peer, genesis_chain)), expected) << peer;
  }
  auto restored = chain_at(500, 5, "late");
  EXPECT_EQ(run_on(world.ctx, check_peer_genesis(world.peers[3]->address(), restored)), std::optional<bool>(true));
  EXPECT_EQ(run_on(world.ctx, check_peer_genesis(world.peers[0]->address(), restored)), std::optional<bool>(false));
}

}  // namespace
}  // namespace velta::sync
