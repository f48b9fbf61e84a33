// The follower's HTTP body pull against fake peers on 127.0.0.1, on a paused test clock.
#include "vornic/engine/multi_node_body_pull.hpp"

#include <gtest/gtest.h>

#include "runtime/test_clock.hpp"
#include "runtime/test_support.hpp"
#include "sync/fake_sync_peer.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "vornic/engine/support.hpp"

namespace velta::vornic {
namespace {

using namespace engine_test;
using namespace std::chrono_literals;
using sync::sync_test::FakeBlockPeer;

struct BodyPullRig {
  boost::asio::io_context ctx{1};
  std::shared_ptr<runtime::TestClock> clock = std::make_shared<runtime::TestClock>();
  EngineHandle engine = std::make_shared<runtime::RwLock<VornicBft>>(nullptr, nullptr);
  std::vector<std::pair<std::string, std::uint64_t>> decisions;
  MultiNodePullServices services;
  int clock_steps = 0;

  BodyPullRig() {
    runtime::use_test_clock(ctx, clock);
    reset_global_chain(linear_chain(3));
    services.engine = [this] { return engine; };
    services.vote_decision = [this](VornicBft&, std::string hash, std::uint64_t slot) -> runtime::Task<void> {
      decisions.emplace_back(std::move(hash), slot);
      co_return;
    };
  }
  // Runs the task to its end; socket work runs between 100 ms clock steps.
  void pull(const std::string& hash, std::uint64_t slot) {
    bool done = false;
    runtime::test::spawn(ctx, [&]() -> runtime::Task<void> {
      co_await multi_node_vote_body_pull(hash, slot, services);
      done = true;
    });
    for (int i = 0; i < 2000 && !done; ++i) {
      ctx.run_for(1ms);
      if (!done && i % 10 == 9) {
        runtime::run_to_completion(ctx, clock->advance(100ms));
        ++clock_steps;
      }
    }
    ASSERT_TRUE(done);
  }
  std::size_t proposals() {
    auto guard = run(engine->read());
    return run(const_cast<VornicBft&>(*guard).proposals.read())->size();
  }
};

blockchain::Block pull_body(std::uint64_t slot, const std::string& hash) {
  auto b = body_block(slot, slot, hash, hx('3'));
  b.state_root = "root";
  return b;
}

TEST(MultiNodeBodyPull, AByHashHitImportsOnceAndDecides) {
  BodyPullRig rig;
  FakeBlockPeer first(rig.ctx), second(rig.ctx);
  first.hold({pull_body(4, hx('e'))});
  test_support::ScopedEnv env("VELTA_SYNC_HTTP_EXTRA_PEERS", first.address() + "," + second.address());
  test_support::CapturedLog log;
  rig.pull(hx('e'), 4);
  EXPECT_EQ(first.targets, std::vector<std::string>{"/api/block_by_hash?hash=" + hx('e')});
  EXPECT_TRUE(second.targets.empty());
  EXPECT_EQ(rig.proposals(), 1u);
  EXPECT_TRUE(log.contains("[MULTI-NODE VOTE] HTTP body pull materialised slot 4 plus 0 linked block(s) from " +
                           first.address() + " (attempt 1) connected_to_canonical=true"));
  EXPECT_EQ(rig.decisions, (std::vector<std::pair<std::string, std::uint64_t>>{{hx('e'), 4}}));
  EXPECT_FALSE(log.contains("exhausted"));
}

TEST(MultiNodeBodyPull, TheBySlotFallbackAndABodylessCopy) {
  BodyPullRig rig;
  FakeBlockPeer bodyless(rig.ctx), by_slot(rig.ctx);
  auto header = pull_body(4, hx('e'));
  header.state_root.reset();
  bodyless.hold({header});                          // answers by hash without a body: next peer
  by_slot.by_slot[4] = {pull_body(4, hx('e'))};     // no by-hash answer: the slot range
  bodyless.by_slot[4] = {pull_body(4, hx('e'))};    // never asked
  test_support::ScopedEnv env("VELTA_SYNC_HTTP_EXTRA_PEERS", bodyless.address() + "," + by_slot.address());
  rig.pull(hx('e'), 4);
  EXPECT_EQ(bodyless.targets, std::vector<std::string>{"/api/block_by_hash?hash=" + hx('e')});
  EXPECT_EQ(by_slot.targets, (std::vector<std::string>{"/api/block_by_hash?hash=" + hx('e'),
                                                       "/api/blocks_by_slot?from=4&to=5"}));
  EXPECT_EQ(rig.decisions.size(), 1u);
}

TEST(MultiNodeBodyPull, EveryPeerFailingGivesTenAttemptsAndTheLastError) {
  BodyPullRig rig;
  FakeBlockPeer a(rig.ctx), b(rig.ctx);
  test_support::ScopedEnv env("VELTA_SYNC_HTTP_EXTRA_PEERS", a.address() + "," + b.address());
  // No curl on PATH: the slot fetch's second path fails at once.
  test_support::TempDir no_curl;
  test_support::ScopedEnv path("PATH", no_curl.path().string());
  test_support::CapturedLog log;
  rig.pull(hx('e'), 4);
  EXPECT_EQ(a.targets.size(), 20u);
  EXPECT_EQ(b.targets.size(), 20u);
  EXPECT_TRUE(rig.decisions.empty());
  EXPECT_TRUE(log.has("[MULTI-NODE VOTE] HTTP body pull exhausted for slot 4 hash eeeeeeeeeeee across 2 peer(s); last_error=" +
                          b.address() + ": Peer " + b.address() + " could not provide blocks over HTTP or QUIC",
                      util::log::Level::warn));
  EXPECT_GE(rig.clock_steps, 36);  // nine pauses of 400 ms
}

TEST(MultiNodeBodyPull, NoPeersOrNoEngine) {
  {
    BodyPullRig rig;
    test_support::ScopedEnv env("VELTA_SYNC_HTTP_EXTRA_PEERS", std::nullopt);
    test_support::CapturedLog log;
    rig.pull(hx('e'), 4);
    EXPECT_TRUE(log.contains("across 0 peer(s); last_error=no matching full body returned"));
  }
  BodyPullRig rig;
  FakeBlockPeer peer(rig.ctx);
  peer.hold({pull_body(4, hx('e'))});
  rig.engine = nullptr;
  test_support::ScopedEnv env("VELTA_SYNC_HTTP_EXTRA_PEERS", peer.address());
  test_support::CapturedLog log;
  rig.pull(hx('e'), 4);
  EXPECT_EQ(peer.targets.size(), 1u);  // a match ends the search even when nothing is imported
  EXPECT_TRUE(log.contains("HTTP body pull exhausted for slot 4"));
  EXPECT_TRUE(rig.decisions.empty());
}

}  // namespace
}  // namespace velta::vornic
