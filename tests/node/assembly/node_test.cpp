// build_node over a temporary database: its refusals, and a node with consensus disabled.
#include "node/assembly/node.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/io_context.hpp>

#include "network/peer_manager.hpp"
#include "node/assembly/node_state.hpp"
#include "runtime/task_group.hpp"
#include "runtime/testing.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"

namespace velta::node {
namespace {

using test_support::CapturedLog;
using test_support::ScopedEnv;
using test_support::TempDir;

void build_node_put_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

// The loaded configuration is cached for the process, so the refusals come before the one
// successful load.
TEST(BuildNode, RefusalsThenANodeWithConsensusDisabled) {
  TempDir dir;
  ScopedEnv env{{"VALIDATOR_KEY_DIR", (dir.path() / "keys").string()},
                {"VELTA_DATA_DIR", (dir.path() / "data").string()},
                {"VELTA_ALLOW_PLAINTEXT_KEYS", "1"},
                {"NODE_TYPE", std::nullopt}};
  // Without a database: the engine and the consensus manager it builds live on in process-wide
  // cells, and a database there would outlive RocksDB's own statics at exit.
  auto chain = std::make_shared<blockchain::ChainLock>();
  boost::asio::io_context ctx(1);
  runtime::TaskGroup tasks(ctx.get_executor(), 64);
  auto build = [&](std::optional<std::string> config) {
    return runtime::run_to_completion(
        ctx, build_node(std::move(config), storage::DbWriterSender{}, nullptr, nullptr, nullptr, nullptr, chain, tasks));
  };

  build_node_put_text(dir.path() / "broken.json", "{ not json");
  auto broken = build((dir.path() / "broken.json").string());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("Failed to load network config: ")) << broken.error();

  {
    build_node_put_text(dir.path() / "plain-file", "x");
    ScopedEnv key_dir("VALIDATOR_KEY_DIR", (dir.path() / "plain-file" / "keys").string());
    auto refused = build(std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Failed to create keys directory: ")) << refused.error();
  }

  build_node_put_text(dir.path() / "node.json", R"({"disable_consensus": true, "http_port": 38900, "port": 39010, "udp_port": 38010})");
  CapturedLog log;
  auto node = build((dir.path() / "node.json").string());
  ASSERT_TRUE(node) << node.error();
  EXPECT_TRUE(log.contains("[CONSENSUS DISABLED] Skipping VornicBft slot handler - RPC fullnode mode"));
  EXPECT_TRUE(log.contains("ShredExecutionAdapter initialized"));
  EXPECT_TRUE(log.contains("Node built successfully with block proposal enabled."));
  ASSERT_TRUE(node->node_state);
  EXPECT_EQ(node->node_state->peer_manager->peers().size(), 0u);
  EXPECT_TRUE(node->node_state->engine);
  // No slot handler holds the receiving end: ticks are refused.
  EXPECT_EQ(node->consensus_sender->try_send(vornic::SlotTick{5}).error(), runtime::TrySendError::closed);
  EXPECT_TRUE(node->finalization_event_receiver);
  EXPECT_FALSE(node->finalization_event_receiver->is_closed());

  runtime::run_to_completion(ctx, tasks.stop());
}

}  // namespace
}  // namespace velta::node
