#include "sync/slot_sync.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "runtime/test_clock.hpp"
#include "runtime/testing.hpp"
#include "runtime/timer.hpp"
#include "sync/slot_manager.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_env.hpp"

namespace velta::sync {
namespace {

using test_support::CapturedLog;
using test_support::ScopedEnv;

// A slot synchroniser over canned peer answers that records what it applies and the start-up
// switch seen at each apply.
struct FakeSlotNetwork {
  std::uint64_t local = 0;
  std::vector<std::optional<std::uint64_t>> answers;  // none: the query fails
  std::vector<std::string> asked;
  std::vector<std::uint64_t> applied;
  std::vector<std::optional<std::string>> mode_at_apply;
  // The apply step's own rule: refuse targets above this.
  std::uint64_t apply_ceiling = UINT64_MAX;

  SlotSync build() {
    SlotSync sync;
    sync.current_slot = [this]() -> runtime::Task<std::uint64_t> { co_return local; };
    sync.peers = [this] {
      std::vector<SlotPeer> peers;
      for (std::size_t i = 0; i < answers.size(); ++i) {
        const std::string id = "peer" + std::to_string(i);
        peers.push_back(SlotPeer{id, [this, i, id]() -> runtime::Task<Result<std::uint64_t, std::string>> {
                                   asked.push_back(id);
                                   if (!answers[i]) co_return Err(std::string("unreachable"));
                                   co_return *answers[i];
                                 }});
      }
      return peers;
    };
    sync.update_slot_sources = [this](std::uint64_t target) -> runtime::Task<Status> {
      mode_at_apply.push_back(startup_sync_mode());
      if (target > apply_ceiling) co_return Err(std::string("refused"));
      applied.push_back(target);
      local = std::max(local, target);
      co_return Status{};
    };
    return sync;
  }
};

class SlotSyncTest : public ::testing::Test {
 protected:
  void SetUp() override { set_startup_sync_mode(std::nullopt); }
  void TearDown() override { set_startup_sync_mode(std::nullopt); }
};

TEST_F(SlotSyncTest, QuorumPassTable) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> answers;
    std::uint64_t local;
    bool startup;
    std::optional<std::string> fraction;
    std::optional<std::uint64_t> moved_to;  // none: nothing applied
    bool error;
  };
  const std::vector<Case> cases = {
      {"outlier pulls candidate away from every answer", {100, 101, 300}, 90, false, std::nullopt, std::nullopt, true},
      {"upper median within tolerance", {100, 104, 106}, 90, false, std::nullopt, 104, false},
      {"two answers at start-up take the larger", {500, 900}, 450, true, std::nullopt, 900, false},
      {"fraction 1.0 needs every answer", {100, 101, 102, 200}, 90, false, "1.0", std::nullopt, true},
      {"unparsable fraction is one half", {100, 101, 102, 200}, 90, false, "abc", 102, false},
      {"fraction 0 needs one", {100, 300}, 90, false, "0", 300, false},
      {"negative fraction needs one", {100, 300}, 90, false, "-2", 300, false},
      {"far beyond the hard ceiling is rejected", {60'000, 60'000, 60'000}, 1'000, false, std::nullopt, std::nullopt,
       true},
      {"local slot 0 is start-up mode", {70'000, 70'001, 70'002}, 0, false, std::nullopt, 70'001, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("SLOT_QUORUM_FRACTION", c.fraction);
    set_startup_sync_mode(c.startup ? std::optional<std::string>("true") : std::nullopt);
    FakeSlotNetwork net;
    net.local = c.local;
    for (auto a : c.answers) net.answers.push_back(a);
    const SlotSync sync = net.build();
    const auto result = runtime::run_to_completion(startup_slot_sync(sync));
    EXPECT_EQ(!result, c.error) << (result ? "" : result.error());
    if (c.moved_to) {
      ASSERT_EQ(net.applied.size(), 1u);
      EXPECT_EQ(net.applied[0], *c.moved_to);
    } else {
      EXPECT_TRUE(net.applied.empty());
    }
  }
}

TEST_F(SlotSyncTest, QuorumFailureNamesTheCounts) {
  FakeSlotNetwork net;
  net.local = 90;
  net.answers = {100, 101, 300};
  const SlotSync sync = net.build();
  const auto result = runtime::run_to_completion(startup_slot_sync(sync));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "quorum failure: agreeing 0 < required 2");
}

TEST_F(SlotSyncTest, RecoveryOverrideSetsAndRestoresTheSwitch) {
  CapturedLog log;
  FakeSlotNetwork net;
  net.local = 1'000;
  net.answers = {1'900, 1'900, 1'900};
  const SlotSync sync = net.build();
  const auto result = runtime::run_to_completion(startup_slot_sync(sync));
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  ASSERT_EQ(net.mode_at_apply.size(), 1u);
  EXPECT_EQ(net.mode_at_apply[0], std::optional<std::string>("recovery"));
  EXPECT_EQ(startup_sync_mode(), std::nullopt);
  EXPECT_TRUE(log.contains("entering recovery override"));

  // A failed override restores a switch that was set before, and counts as a drift error.
  set_startup_sync_mode(std::nullopt);
  FakeSlotNetwork refused;
  refused.local = 1'000;
  refused.answers = {1'900, 1'900, 1'900};
  refused.apply_ceiling = 1'500;
  const SlotSync refusing = refused.build();
  const auto failed = runtime::run_to_completion(startup_slot_sync(refusing));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "drift 900 exceeds limit 800 (override failed: refused)");
  EXPECT_EQ(startup_sync_mode(), std::nullopt);
}

TEST_F(SlotSyncTest, EdgeAnswers) {
  {
    FakeSlotNetwork net;
    net.local = 500;
    net.answers = {500, 500};
    const SlotSync sync = net.build();
    const auto equal = runtime::run_to_completion(startup_slot_sync(sync));
    ASSERT_TRUE(equal);
    EXPECT_FALSE(*equal);
  }
  {
    FakeSlotNetwork net;
    const SlotSync sync = net.build();
    const auto none = runtime::run_to_completion(startup_slot_sync(sync));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
  }
  {
    FakeSlotNetwork net;
    net.answers = {std::nullopt, std::nullopt};
    const SlotSync sync = net.build();
    const auto silent = runtime::run_to_completion(startup_slot_sync(sync));
    ASSERT_TRUE(silent);
    EXPECT_FALSE(*silent);
  }
}

TEST_F(SlotSyncTest, BackgroundTickTable) {
  struct Case {
    const char* name;
    std::uint64_t local;
    std::vector<std::optional<std::uint64_t>> answers;
    std::vector<std::uint64_t> applied;
    std::size_t asked;
  };
  const std::vector<Case> cases = {
      {"no peers", 1'000, {}, {}, 0},
      {"best of three", 1'000, {1'000, 1'300, 1'200}, {1'300}, 3},
      {"a fourth peer is never asked", 1'000, {std::nullopt, std::nullopt, std::nullopt, 5'000}, {}, 3},
      {"all at or below the local slot", 1'000, {900, 1'000, 999}, {}, 3},
      // The quorum pass refuses 19,950; the lone answer is then applied only through the
      // strict apply step, which refuses a jump beyond 10,000 (the fake's ceiling here).
      {"one peer far ahead stays under the strict guard", 1'000, {1'000, 1'000, 20'000}, {}, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_startup_sync_mode(std::nullopt);
    FakeSlotNetwork net;
    net.local = c.local;
    net.answers = c.answers;
    net.apply_ceiling = c.local + kRuntimeJumpLimit;
    const SlotSync sync = net.build();
    runtime::run_to_completion(aggressive_slot_sync_tick(sync));
    EXPECT_EQ(net.applied, c.applied);
    EXPECT_EQ(net.asked.size(), c.asked);
    for (const auto& mode : net.mode_at_apply) EXPECT_EQ(mode, std::nullopt);
  }
}

TEST_F(SlotSyncTest, ApplyStepJumpLimitAndGuard) {
  // Normal mode refuses a single step beyond 10,000 before touching any source.
  auto refused = runtime::run_to_completion(update_slot_sources(1'000, 20'000, SlotSources{}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "slot jump 19000 exceeds limit 10000");
  // Start-up mode lets it through; without a manager the target is the effective slot.
  std::vector<std::uint64_t> persisted;
  SlotSources sources;
  sources.persist = [&](std::uint64_t slot) {
    persisted.push_back(slot);
    return Status{};
  };
  auto allowed = runtime::run_to_completion(update_slot_sources(0, 60'000, sources));
  ASSERT_TRUE(allowed);
  EXPECT_EQ(persisted, std::vector<std::uint64_t>{60'000});
}

TEST_F(SlotSyncTest, BftSlotMovesForwardOnly) {
  auto engine = std::make_shared<runtime::RwLock<vornic::VornicBft>>(nullptr, nullptr);
  {
    auto guard = engine->try_write();
    ASSERT_TRUE(guard);
    if (!(*guard)->current_slot) (*guard)->current_slot = std::make_shared<std::atomic<std::uint64_t>>(0);
    (*guard)->current_slot->store(500);
  }
  runtime::run_to_completion(sync_bft_to_network_slot(engine, 400, 368));
  auto guard = engine->try_read();
  EXPECT_EQ((*guard)->current_slot->load(), 500u);
  guard.reset();
  runtime::run_to_completion(sync_bft_to_network_slot(engine, 900, 868));
  auto after = engine->try_write();
  EXPECT_EQ((*after)->current_slot->load(), 900u);
  auto finalized = (*after)->finalized_slot.try_read();
  ASSERT_TRUE(finalized);
  EXPECT_EQ(**finalized, 0u);
}

TEST(EmergencySlotSync, ConsensusAndBodies) {
  CapturedLog log;
  EXPECT_EQ(emergency_consensus_slot({250, 100, 102}), 102u);
  EXPECT_EQ(emergency_consensus_slot({40, 10, 30, 20}), 20u);
  EXPECT_FALSE(log.contains("CRITICAL"));
  EXPECT_EQ(emergency_consensus_slot({2000, 5}), 5u);
  EXPECT_TRUE(log.contains("CRITICAL: Slot divergence of 1995 detected!"));
  EXPECT_TRUE(log.contains("This indicates significant network synchronization issues!"));
  EXPECT_EQ(emergency_consensus_slot({}), std::nullopt);

  struct Body {
    const char* text;
    bool bare;
    std::optional<std::uint64_t> slot;
  };
  const std::vector<Body> bodies = {
      {"  4242 \n", true, 4242},
      {"+17", true, 17},
      {R"({"slot":7})", true, 7},
      {R"({"current_slot":9,"slot":7})", true, 9},
      {"-5", true, std::nullopt},
      {"4242", false, std::nullopt},
      {R"({"current_slot":12})", false, 12},
      {R"({"slot":-3})", false, std::nullopt},
  };
  for (const auto& b : bodies) {
    SCOPED_TRACE(b.text);
    EXPECT_EQ(parse_slot_body(b.text, b.bare), b.slot);
  }
}

TEST(EmergencySlotSync, Endpoints) {
  node::NodeConfig config;
  auto fallback = emergency_slot_endpoints(config);
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0], (SlotEndpoint{"Local-1", "http://127.0.0.1:8901"}));
  config.bootstrap_nodes.push_back(node::BootstrapNode{"10.0.0.1", 8001, 8002, std::nullopt});
  config.bootstrap_nodes.push_back(node::BootstrapNode{"10.0.0.2", 50, 51, std::nullopt});
  config.bootstrap_nodes.push_back(node::BootstrapNode{"10.0.0.3", 9000, 9001, 8899});
  const auto endpoints = emergency_slot_endpoints(config);
  ASSERT_EQ(endpoints.size(), 3u);
  EXPECT_EQ(endpoints[0], (SlotEndpoint{"Bootstrap-0", "http://10.0.0.1:7901"}));
  EXPECT_EQ(endpoints[1], (SlotEndpoint{"Bootstrap-1", "http://10.0.0.2:65486"}));
  EXPECT_EQ(endpoints[2], (SlotEndpoint{"Bootstrap-2", "http://10.0.0.3:8899"}));
}

TEST(EmergencySlotSync, NoManagerAndNoAnswers) {
  auto none = runtime::run_to_completion(emergency_slot_sync({}, nullptr, nullptr));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No nodes responded to slot query");
}

}  // namespace
}  // namespace velta::sync
