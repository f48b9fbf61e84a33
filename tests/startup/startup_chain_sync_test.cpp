#include "startup/startup_chain_sync.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "runtime/task_group.hpp"
#include "runtime/test_clock.hpp"
#include "runtime/testing.hpp"
#include "runtime/timer.hpp"
#include "sync/slot_manager.hpp"
#include "sync/slot_sync.hpp"
#include "testing/captured_log.hpp"

namespace velta::startup {
namespace {

using namespace std::chrono_literals;
using test_support::CapturedLog;

// A private context on the test clock; tasks spawned into `tasks` run as the clock moves.
struct ClockRig {
  ClockRig() { runtime::use_test_clock(ctx, clock); }
  ~ClockRig() { runtime::run_to_completion(ctx, tasks.stop()); }
  void advance(runtime::Duration by) {
    runtime::run_to_completion(ctx, clock->advance(by));
    ctx.poll();
  }
  boost::asio::io_context ctx;
  std::shared_ptr<runtime::TestClock> clock = std::make_shared<runtime::TestClock>();
  runtime::TaskGroup tasks{ctx.get_executor(), 16};
};

struct ChainSyncFake {
  std::size_t peers = 0;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> tip = std::pair<std::uint64_t, std::uint64_t>{0, 0};
  Result<std::uint64_t> peer_tip = Err(std::string("No peers responded with tip slot"));
  int tip_queries = 0;
  int drives = 0;
  std::optional<bool> result;

  StartupChainSyncDeps deps() {
    StartupChainSyncDeps d;
    d.connected_peers = [this] { return peers; };
    d.local_tip = [this]() -> runtime::Task<std::optional<std::pair<std::uint64_t, std::uint64_t>>> { co_return tip; };
    d.peer_tip_slot = [this]() -> runtime::Task<Result<std::uint64_t>> {
      ++tip_queries;
      co_return peer_tip;
    };
    d.bootstrap_tip_slot = []() -> runtime::Task<std::optional<std::uint64_t>> { co_return std::nullopt; };
    d.block_sync_driver = [this](std::uint64_t, std::uint64_t) -> runtime::Task<Result<std::uint64_t>> {
      ++drives;
      co_return Err(std::string("block sync driver not available"));
    };
    return d;
  }
  runtime::Task<void> run(StartupChainSyncDeps d) {
    auto syncing = startup_chain_sync(d);
    result = co_await std::move(syncing);
  }
};

TEST(StartupChainSync, NoPeersWaitsThenRetriesAndGivesUp) {
  CapturedLog log;
  ClockRig rig;
  ChainSyncFake fake;
  ASSERT_TRUE(rig.tasks.try_spawn(fake.run(fake.deps())));
  rig.ctx.poll();
  rig.advance(15s);
  EXPECT_FALSE(log.contains("No peers found after 15s"));
  rig.advance(500ms);
  EXPECT_TRUE(log.contains("[STARTUP SYNC] No peers found after 15s - proceeding as first node"));
  EXPECT_TRUE(log.contains("No peer tip slots found (attempt 1). Waiting 3s before retry..."));
  rig.advance(3s);
  EXPECT_TRUE(log.contains("No peer tip slots found (attempt 2). Waiting 6s before retry..."));
  EXPECT_FALSE(fake.result);
  rig.advance(6s);
  ASSERT_TRUE(fake.result);
  EXPECT_FALSE(*fake.result);
  EXPECT_EQ(fake.tip_queries, 3);
  EXPECT_TRUE(log.contains("No peer tip slots after 3 attempts - may be first node"));
  EXPECT_TRUE(log.has("Chain sync did NOT succeed after 3 attempts!", util::log::Level::error));
}

TEST(StartupChainSync, EqualTipEndsAtOnce) {
  for (const auto& [height, line] : std::vector<std::pair<std::uint64_t, const char*>>{
           {0, "We have the longest chain (slot=40, height=0)"}, {7, "Chain already synchronized (slot=40, height=7)"}}) {
    CapturedLog log;
    ClockRig rig;
    ChainSyncFake fake;
    fake.peers = 2;
    fake.tip = std::pair<std::uint64_t, std::uint64_t>{40, height};
    fake.peer_tip = std::uint64_t{40};
    ASSERT_TRUE(rig.tasks.try_spawn(fake.run(fake.deps())));
    rig.ctx.poll();
    ASSERT_TRUE(fake.result);
    EXPECT_TRUE(*fake.result);
    EXPECT_TRUE(log.contains(line));
    EXPECT_TRUE(log.contains("Found 2 connected peer(s) - beginning chain sync"));
  }
}

TEST(StartupChainSync, BusyChainLockSkipsAttemptsAndABehindNodeFetchesNothing) {
  {
    CapturedLog log;
    ClockRig rig;
    ChainSyncFake fake;
    fake.peers = 1;
    fake.tip = std::nullopt;
    ASSERT_TRUE(rig.tasks.try_spawn(fake.run(fake.deps())));
    rig.ctx.poll();
    ASSERT_TRUE(fake.result);
    EXPECT_FALSE(*fake.result);
    EXPECT_EQ(fake.tip_queries, 0);
    EXPECT_EQ(log.count("Blockchain read lock timeout"), 3u);
  }
  {
    CapturedLog log;
    ClockRig rig;
    ChainSyncFake fake;
    fake.peers = 1;
    fake.peer_tip = std::uint64_t{90};
    ASSERT_TRUE(rig.tasks.try_spawn(fake.run(fake.deps())));
    rig.ctx.poll();
    ASSERT_TRUE(fake.result);
    EXPECT_FALSE(*fake.result);
    EXPECT_EQ(fake.drives, 3);
    EXPECT_TRUE(log.contains("We are 90 slots behind (ours=0, target=90). Syncing..."));
  }
}

TEST(StartupChainSync, BootstrapAddressesAndSlotUrls) {
  node::NodeConfig config;
  config.http_port = 8899;
  config.bootstrap_nodes.push_back(node::BootstrapNode{"127.0.0.1", 9000, 9001, std::nullopt});
  config.bootstrap_nodes.push_back(node::BootstrapNode{"10.0.0.5", 9001, 9002, std::nullopt});
  config.bootstrap_nodes.push_back(node::BootstrapNode{"10.0.0.6", 9000, 9001, 8080});
  EXPECT_EQ(bootstrap_http_addresses(config), (std::vector<std::string>{"10.0.0.5:8901", "10.0.0.6:8080"}));

  EXPECT_EQ(network_slot_url("10.0.0.5:8899/"), "http://10.0.0.5:8899/slot");
  EXPECT_EQ(network_slot_url("https://10.0.0.5:8899"), "https://10.0.0.5:8899/slot");
  EXPECT_EQ(network_slot_median({10, 20, 30, 40}), 30u);
  EXPECT_EQ(network_slot_median({}), std::nullopt);
}

// The start-up slot driver over peers that never answer: attempt 1 ends at its 12 s bound,
// attempt 2 is cut by the caller's 20 s bound, and neither background task starts.
TEST(StartupSlotSync, HangingPeersMeetTheBounds) {
  CapturedLog log;
  ClockRig rig;
  sync::set_startup_sync_mode(std::nullopt);
  auto slot_sync = std::make_shared<sync::SlotSync>();
  slot_sync->current_slot = []() -> runtime::Task<std::uint64_t> { co_return 100; };
  slot_sync->peers = [] {
    std::vector<sync::SlotPeer> peers;
    for (int i = 0; i < 5; ++i) {
      peers.push_back(sync::SlotPeer{"p" + std::to_string(i), []() -> runtime::Task<Result<std::uint64_t, std::string>> {
                                       co_await runtime::sleep(1h);
                                       co_return std::uint64_t{0};
                                     }});
    }
    return peers;
  };
  slot_sync->update_slot_sources = [](std::uint64_t) -> runtime::Task<Status> { co_return Status{}; };
  bool bounded = false;
  std::optional<std::string> mode_during;
  auto driver = [&]() -> runtime::Task<void> {
    auto running = sync::initialize_startup_slot_sync(slot_sync, rig.tasks);
    auto ran = co_await runtime::with_timeout(std::move(running), sync::kStartupSyncOuterBound);
    bounded = !ran;
  };
  ASSERT_TRUE(rig.tasks.try_spawn(driver()));
  rig.ctx.poll();
  rig.advance(2s);
  mode_during = sync::startup_sync_mode();
  rig.advance(11s);
  EXPECT_TRUE(log.contains("Sync attempt 1 timed out after 12s"));
  rig.advance(8s);
  EXPECT_TRUE(bounded);
  EXPECT_EQ(mode_during, std::optional<std::string>("true"));
  EXPECT_TRUE(log.contains("Startup sync attempt 2/3"));
  EXPECT_FALSE(log.contains("Startup sync attempt 3/3"));
  EXPECT_FALSE(log.contains("Background slot synchronization loop started"));
  sync::set_startup_sync_mode(std::nullopt);
}

}  // namespace
}  // namespace velta::startup
