// The background task set's gates: which loops exist for which switches and node types.
#include "startup/tasks/background_tasks.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "runtime/task_group.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_env.hpp"

namespace velta::startup {
namespace {

using test_support::CapturedLog;
using test_support::ScopedEnv;

struct GateGroup {
  boost::asio::io_context ctx{1};
  runtime::TaskGroup tasks{ctx.get_executor(), 32};
  ~GateGroup() {
    tasks.cancel_all();
    ctx.poll();
  }
};

TEST(BackgroundGates, SwitchSpellings) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    bool on;
  };
  const std::vector<Case> auto_sync = {{"DISABLE_AUTO_SYNC", "TRUE", true},  {"DISABLE_AUTO_SYNC", "True", true},
                                       {"DISABLE_AUTO_SYNC", "1", true},     {"DISABLE_AUTO_SYNC", " 1", false},
                                       {"DISABLE_AUTO_SYNC", "yes", false},  {"DISABLE_AUTO_SYNC", std::nullopt, false}};
  for (const auto& c : auto_sync) {
    ScopedEnv env(c.name, c.value);
    EXPECT_EQ(auto_sync_disabled(), c.on) << c.value.value_or("<unset>");
  }
  const std::vector<Case> restore = {
      {"", "1", true},     {"", "true", true},  {"", "TRUE", true}, {"", "yes", true},
      {"", "YES", true},   {"", "True", false}, {"", "on", false},  {"", " 1", false}, {"", std::nullopt, false}};
  for (const auto& c : restore) {
    ScopedEnv env("VELTA_ALLOW_AUTOMATIC_SNAPSHOT_RESTORE", c.value);
    EXPECT_EQ(automatic_snapshot_restore_allowed(), c.on) << c.value.value_or("<unset>");
  }
}

TEST(BackgroundGates, AutoSyncAndReplicaSyncByNodeType) {
  struct Case {
    std::optional<std::string> node_type;
    bool disable_consensus;
    std::optional<std::string> disable_auto_sync;
    std::size_t loops;  // auto-sync monitor, then replica sync
  };
  const std::vector<Case> cases = {
      {"rpc", false, std::nullopt, 2},       {" Archive ", false, std::nullopt, 2},
      {"OBSERVER", false, std::nullopt, 2},  {"fullnode", false, std::nullopt, 1},
      {"fullnode", true, std::nullopt, 2},   {"validator", false, std::nullopt, 1},
      {"rpc", false, "TRUE", 0},             {"rpc", false, " 1", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node_type.value_or("<unset>"));
    ScopedEnv env{{"NODE_TYPE", c.node_type}, {"DISABLE_AUTO_SYNC", c.disable_auto_sync}};
    node::NodeConfig config;
    config.disable_consensus = c.disable_consensus;
    GateGroup g;
    CapturedLog log;
    launch_auto_sync_tasks(g.tasks, config);
    EXPECT_EQ(g.tasks.size(), c.loops);
    EXPECT_EQ(log.contains("[REPLICA-SYNC] Starting replica-sync task"), c.loops == 2);
    EXPECT_EQ(log.contains("[AUTO-SYNC] DISABLED via DISABLE_AUTO_SYNC"), c.loops == 0);
  }
}

TEST(BackgroundGates, ShardTasksOnlyForTheExactSpellings) {
  for (auto [value, loops] : {std::pair<const char*, std::size_t>{"True", 0}, {"On", 0}, {" on ", 3}, {"YES", 3}}) {
    ScopedEnv env("VELTA_ENABLE_STATE_SHARDING", std::string(value));
    GateGroup g;
    CapturedLog log("debug");
    launch_shard_tasks(g.tasks);
    EXPECT_EQ(g.tasks.size(), loops) << value;
    EXPECT_EQ(log.contains("[SHARDING] state sharding disabled"), loops == 0) << value;
  }
}

TEST(BackgroundGates, ConsensusLoopsOnlyForAnExactValidator) {
  EXPECT_TRUE(consensus_loops_wanted("validator", false));
  EXPECT_FALSE(consensus_loops_wanted("Validator", false));
  EXPECT_FALSE(consensus_loops_wanted("validator", true));
  EXPECT_FALSE(consensus_loops_wanted(std::nullopt, false));
}

TEST(BackgroundGates, LedgerPruneModeAndSettings) {
  struct Case {
    std::optional<bool> archival_mode;
    std::optional<std::uint64_t> keep;
    std::optional<std::string> archival_node, retention;
    std::optional<std::uint64_t> expected;  // retention in pruning mode; nothing in archival mode
  };
  const std::vector<Case> cases = {
      {false, std::nullopt, "1", std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, "true", std::nullopt, 1'000'000},
      {std::nullopt, 500, "1", std::nullopt, 500},
      {true, 500, std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, "letters", 1'000'000},
      {std::nullopt, std::nullopt, std::nullopt, "", 1'000'000},
      {std::nullopt, std::nullopt, std::nullopt, "+2000", 2'000},
  };
  for (const Case& c : cases) {
    ScopedEnv env{{"ARCHIVAL_NODE", c.archival_node}, {"LEDGER_RETENTION_SLOTS", c.retention}};
    node::NodeConfig config;
    config.archival_mode = c.archival_mode;
    config.ledger_keep_blocks = c.keep;
    auto mode = ledger_prune_mode(config);
    ASSERT_EQ(mode.has_value(), c.expected.has_value());
    if (mode) {
      EXPECT_EQ(mode->retention, *c.expected);
    }
  }
}

TEST(BackgroundGates, EveryUnconditionalLoopStarts) {
  GateGroup g;
  spawn_periodic_network_tasks(g.tasks);
  EXPECT_EQ(g.tasks.size(), 6u);
  ScopedEnv env("DISABLE_AUTO_HEAL", "true");
  launch_auto_heal_service(g.tasks);
  EXPECT_EQ(g.tasks.size(), 6u);
}

}  // namespace
}  // namespace velta::startup
