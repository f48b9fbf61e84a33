// The chain tip snapshot holder and the finalized checkpoint cache file.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "node/config.hpp"
#include "testing/scoped_cwd.hpp"
#include "vornic/engine/chain_tip_snapshot.hpp"
#include "vornic/engine/checkpoint_cache.hpp"
#include "vornic/engine/support.hpp"

namespace velta::vornic {
namespace {

using namespace engine_test;

std::string cache_read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ChainTipSnapshot, NothingBeforeTheHolderAndReadersKeepTheirCopy) {
  testing::reset_chain_tip_snapshot_holder();
  blockchain::ChainLock chain;
  {
    auto guard = runtime::run_to_completion(chain.write());
    guard->latest_block_hash = "a";
    guard->finalized_slot = 4;
    publish_chain_tip_snapshot(guard);
  }
  EXPECT_EQ(chain_tip_snapshot(), nullptr);
  {
    auto guard = runtime::run_to_completion(chain.read());
    init_chain_tip_snapshot(guard);
  }
  auto first = chain_tip_snapshot();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->finalized_slot, 4u);
  {
    auto guard = runtime::run_to_completion(chain.write());
    guard->latest_block_hash = "b";
    guard->finalized_slot = 9;
    guard->chain.push_back(body_block(12, 20, "b", "a"));
    publish_chain_tip_snapshot(guard);
  }
  EXPECT_EQ(first->latest_block_hash, "a");
  auto second = chain_tip_snapshot();
  EXPECT_EQ(second->latest_block_hash, "b");
  EXPECT_EQ(second->finalized_slot, 9u);
  EXPECT_EQ(second->block_height, 12u);
  testing::reset_chain_tip_snapshot_holder();
}

TEST(CheckpointCache, WritesPrettyJsonInOrderAndReplacesIt) {
  test_support::TempDir dir;
  node::NodeConfig config;
  config.data_dir = (dir.path() / "a" / "b").string();
  ASSERT_TRUE(write_finalized_checkpoint_cache(config, {7, hx('a'), 3, "first"}));
  ASSERT_TRUE(write_finalized_checkpoint_cache(config, {9, hx('b'), 5, "snapshot-restore"}));
  const std::string text = cache_read_text(finalized_checkpoint_path(config));
  EXPECT_EQ(text, "{\n  \"slot\": 9,\n  \"hash\": \"" + hx('b') +
                      "\",\n  \"block_height\": 5,\n  \"source\": \"snapshot-restore\"\n}");
  EXPECT_EQ(finalized_checkpoint_path(config), config.data_dir.value() + "/consensus/finalized_checkpoint.json");
  EXPECT_EQ(decode_recovery_checkpoint(text).value(), (RecoveryCheckpoint{9, hx('b'), 5, "snapshot-restore"}));
}

TEST(CheckpointCache, DefaultDirectoryAndADirectoryBlockedByAFile) {
  test_support::TempDir dir;
  test_support::ScopedCwd cwd(dir.path());
  node::NodeConfig config;
  ASSERT_TRUE(write_finalized_checkpoint_cache(config, {1, hx('c'), 1, "s"}));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "data/validator_default/consensus/finalized_checkpoint.json"));

  config.data_dir = (dir.path() / "blocked").string();
  std::ofstream(dir.path() / "blocked") << "x";
  auto failed = write_finalized_checkpoint_cache(config, {1, hx('c'), 1, "s"});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("failed to create checkpoint dir: ")) << failed.error();
}

TEST(CheckpointCache, ReadingNeedsEveryFieldOnce) {
  struct Case {
    const char* text;
    bool ok;
  };
  for (const Case& c : {Case{R"({"source":"s","block_height":2,"hash":"h","slot":1})", true},
                        Case{R"({"slot":1,"hash":"h","block_height":2})", false},
                        Case{R"({"slot":1,"slot":1,"hash":"h","block_height":2,"source":"s"})", false},
                        Case{R"({"slot":-1,"hash":"h","block_height":2,"source":"s"})", false}}) {
    EXPECT_EQ(decode_recovery_checkpoint(c.text).has_value(), c.ok) << c.text;
  }
}

}  // namespace
}  // namespace velta::vornic
