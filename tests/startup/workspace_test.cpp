#include <gtest/gtest.h>

#include <fstream>

#include "startup/node_main.hpp"
#include "testing/scoped_cwd.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "util/env.hpp"

namespace velta::startup {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedCwd;
using test_support::ScopedEnv;
using test_support::TempDir;

TEST(Workspace, RootIsTwoLevelsAboveTheConfigurationFile) {
  EXPECT_EQ(workspace_root_for_config("/srv/node/config/node.json"), fs::path("/srv/node"));
  EXPECT_EQ(workspace_root_for_config("/srv/node.json"), fs::path("/"));
  EXPECT_EQ(workspace_root_for_config("/node.json"), fs::path("/"));
}

TEST(Workspace, SettlingMovesTheWorkingDirectoryAndLeavesTheKeyDirectoryToTheConfiguration) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "node" / "config");
  std::ofstream(root / "node" / "config" / "node.json") << "{}";
  ScopedCwd cwd(root / "node");
  ScopedEnv env{{"CONFIG_PATH", std::nullopt}, {"VALIDATOR_KEY_DIR", "/operator/keys"}};

  // A relative path is made absolute against the current directory.
  auto settled = settle_workspace(std::string("config/node.json"));
  ASSERT_TRUE(settled);
  EXPECT_EQ(*settled, (root / "node" / "config" / "node.json").string());
  EXPECT_EQ(util::env_text("CONFIG_PATH"), *settled);
  EXPECT_EQ(fs::current_path(), root / "node");
  // The key directory follows the configured data directory, known only once it is loaded.
  EXPECT_EQ(util::env_text("VALIDATOR_KEY_DIR"), "/operator/keys");
  EXPECT_FALSE(fs::exists(root / "node" / "data"));

  // A missing file leaves the directory where it is and keeps the path as given.
  auto missing = settle_workspace(std::string("nowhere/node.json"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, "nowhere/node.json");
  EXPECT_EQ(util::env_text("CONFIG_PATH"), "nowhere/node.json");
  EXPECT_EQ(fs::current_path(), root / "node");

  // Without a configuration the current directory is the workspace.
  auto none = settle_workspace(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
}

}  // namespace
}  // namespace velta::startup
