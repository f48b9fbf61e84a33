// The targeted fetch of a finalized block against local HTTP stubs, on a test clock.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>

#include "runtime/task_group.hpp"
#include "runtime/test_clock.hpp"
#include "runtime/test_support.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_env.hpp"
#include "runtime/testing.hpp"
#include "vornic/engine/finalized_block_fetch.hpp"
#include "vornic/engine/fork_reconcile.hpp"
#include "vornic/engine/support.hpp"

namespace velta::vornic {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;

// One peer on 127.0.0.1: answers each request line with `status` (0: accepts and never answers)
// and records the request targets.
struct FetchStub {
  tcp::acceptor acceptor;
  unsigned status;
  std::vector<std::string> targets;
  std::vector<std::shared_ptr<tcp::socket>> held;

  FetchStub(boost::asio::io_context& ctx, unsigned answer)
      : acceptor(ctx, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)), status(answer) {
    runtime::test::spawn(ctx, [this]() -> runtime::Task<void> { co_await serve(); });
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }

  runtime::Task<void> serve() {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(co_await acceptor.async_accept(boost::asio::use_awaitable));
      boost::asio::streambuf request;
      co_await boost::asio::async_read_until(*socket, request, "\r\n\r\n", boost::asio::use_awaitable);
      std::string line(boost::asio::buffers_begin(request.data()), boost::asio::buffers_end(request.data()));
      line = line.substr(0, line.find("\r\n"));
      targets.push_back(line.substr(4, line.rfind(' ') - 4));  // "GET {target} HTTP/1.1"
      if (status == 0) {
        held.push_back(socket);
        continue;
      }
      const std::string reply = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      co_await boost::asio::async_write(*socket, boost::asio::buffer(reply), boost::asio::use_awaitable);
    }
  }
};


struct FetchRig {
  boost::asio::io_context ctx{1};
  std::shared_ptr<runtime::TestClock> clock = std::make_shared<runtime::TestClock>();
  FetchRig() { runtime::use_test_clock(ctx, clock); }
  // Starts the fetch; `done` turns true when it ends.
  void start(std::uint64_t slot, bool& done) {
    runtime::test::spawn(ctx, [slot, &done]() -> runtime::Task<void> {
      co_await targeted_fetch_finalized_block(slot);
      done = true;
    });
  }
  // Lets real socket work run (the test clock stands still) until `done` or the stubs are idle.
  void settle(const bool& done) {
    for (int i = 0; i < 200 && !done; ++i) ctx.run_for(5ms);
  }
};

TEST(TargetedFetch, PeerListAndUrl) {
  EXPECT_EQ(targeted_fetch_peers("  10.0.0.1:8080 , node-a@10.0.0.2:9000,, ,x@y@ 10.0.0.3:1 "),
            (std::vector<std::string>{"10.0.0.1:8080", "10.0.0.2:9000", "10.0.0.3:1"}));
  EXPECT_TRUE(targeted_fetch_peers("").empty());
  EXPECT_EQ(targeted_fetch_url("h:1", 7), "http://h:1/api/blocks_by_slot?from=7&to=8");
  EXPECT_EQ(targeted_fetch_url("h:1", UINT64_MAX),
            "http://h:1/api/blocks_by_slot?from=18446744073709551615&to=18446744073709551615");
}

TEST(TargetedFetch, AsksPeersInOrderUntilOneServesTheSlot) {
  engine_test::drain_auto_heal();
  FetchRig rig;
  FetchStub missing(rig.ctx, 404), serving(rig.ctx, 200), never(rig.ctx, 200);
  test_support::ScopedEnv peers("VELTA_SYNC_HTTP_EXTRA_PEERS", "  " + missing.address() + " , validator-7@" +
                                                                   serving.address() + "," + never.address() + ",,");
  test_support::CapturedLog log;
  bool done = false;
  rig.start(42, done);
  rig.settle(done);
  ASSERT_TRUE(done);
  EXPECT_EQ(missing.targets, std::vector<std::string>{"/api/blocks_by_slot?from=42&to=43"});
  EXPECT_EQ(serving.targets, std::vector<std::string>{"/api/blocks_by_slot?from=42&to=43"});
  EXPECT_TRUE(never.targets.empty());
  EXPECT_TRUE(log.has("[FINALIZE→BFT] Targeted fetch for slot 42 from " + missing.address() + " failed, trying next peer",
                      util::log::Level::debug));
  EXPECT_TRUE(log.has("[FINALIZE→BFT] Targeted block fetch for missing slot 42 from " + serving.address() + " succeeded",
                      util::log::Level::info));
  EXPECT_EQ(engine_test::drain_auto_heal(), std::vector<AutoHealEvent>{ManualRepair{"finalize_bft_targeted_fetch_slot_42"}});
}

TEST(TargetedFetch, ASilentPeerFailsAfterFourSecondsAndTheLastSlotAsksForItself) {
  engine_test::drain_auto_heal();
  FetchRig rig;
  FetchStub silent(rig.ctx, 0);
  test_support::ScopedEnv peers("VELTA_SYNC_HTTP_EXTRA_PEERS", silent.address());
  test_support::CapturedLog log;
  bool done = false;
  rig.start(UINT64_MAX, done);
  for (int i = 0; i < 200 && silent.targets.empty(); ++i) rig.ctx.run_for(5ms);
  ASSERT_EQ(silent.targets, std::vector<std::string>{"/api/blocks_by_slot?from=18446744073709551615&to=18446744073709551615"});
  runtime::run_to_completion(rig.ctx, rig.clock->advance(3'999ms));
  EXPECT_FALSE(done);
  runtime::run_to_completion(rig.ctx, rig.clock->advance(1ms));
  rig.settle(done);
  EXPECT_TRUE(done);
  EXPECT_TRUE(log.contains("[FINALIZE→BFT] Targeted fetch for slot 18446744073709551615 from " + silent.address() +
                           " failed, trying next peer"));
  EXPECT_TRUE(engine_test::drain_auto_heal().empty());
}

TEST(TargetedFetch, OneFetchPerSlotAndABoundedNumberInFlight) {
  boost::asio::io_context ctx{1};
  runtime::TaskGroup tasks(ctx.get_executor(), 64);
  auto run_ready = [&ctx] {
    ctx.restart();
    ctx.poll();
  };
  auto engine = engine_test::make_engine(nullptr);
  EXPECT_FALSE(spawn_targeted_fetch(*engine, 5));  // no task group: nothing starts
  engine->tasks = &tasks;
  test_support::ScopedEnv peers("VELTA_SYNC_HTTP_EXTRA_PEERS", std::nullopt);
  EXPECT_TRUE(spawn_targeted_fetch(*engine, 5));
  EXPECT_FALSE(spawn_targeted_fetch(*engine, 5));
  for (std::uint64_t slot = 6; slot < 5 + TARGETED_FETCH_MAX_IN_FLIGHT; ++slot) EXPECT_TRUE(spawn_targeted_fetch(*engine, slot));
  EXPECT_FALSE(spawn_targeted_fetch(*engine, 100));
  run_ready();  // every fetch ends at once without peers and gives its place back
  EXPECT_TRUE(spawn_targeted_fetch(*engine, 5));
  EXPECT_TRUE(spawn_targeted_fetch(*engine, 100));
  run_ready();
  // A full task group refuses the fetch; its place is not kept.
  runtime::TaskGroup small(ctx.get_executor(), 1);
  engine->tasks = &small;
  EXPECT_TRUE(spawn_targeted_fetch(*engine, 7));
  EXPECT_FALSE(spawn_targeted_fetch(*engine, 8));
  run_ready();
  EXPECT_TRUE(spawn_targeted_fetch(*engine, 8));
  run_ready();
  engine->tasks = nullptr;
}

TEST(TargetedFetch, NoPeersNoRequest) {
  FetchRig rig;
  test_support::ScopedEnv peers("VELTA_SYNC_HTTP_EXTRA_PEERS", std::nullopt);
  bool done = false;
  rig.start(5, done);
  rig.ctx.poll();
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace velta::vornic
