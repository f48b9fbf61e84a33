// Runs a devnet validator as a user would and checks what it leaves behind: the files it writes
// and the log it writes at the default level.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "testing/node_process.hpp"

namespace velta::startup {
namespace {

namespace fs = std::filesystem;
namespace np = test_support;
using namespace std::chrono_literals;

// A lone validator that produces at once, with its data in the relative folder "node-data" of
// its workspace (the scratch folder), as the devnet configuration has it.
class NodeHygiene : public np::NodeProcessFixture {
 protected:
  void SetUp() override {
    NodeProcessFixture::SetUp();
    config_["disable_consensus"] = false;
    config_["data_dir"] = "node-data";
    write_config();
  }
  pid_t start_validator() {
    return start({"--config", config_path()}, {"STARTUP_GRACE_SECS=0", "GOSSIP_WAIT_SECS=0"});
  }
  std::size_t finalized_blocks() const { return np::count(log_text(), "[FINALIZED] slot "); }
};

constexpr const char* kNoBootstrapPeers = "ERROR No bootstrap nodes available.";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(NodeHygiene, EveryFileTheNodeWritesLiesInItsDataFolder) {
  const pid_t pid = start_validator();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wait_until(pid, [&] { return finalized_blocks() >= 3; })) << log_text();
  auto [stopped, took] = stop(pid);
  EXPECT_EQ(stopped.status, 0) << stopped.output;

  std::set<std::string> outside;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    const std::string name = entry.path().filename().string();
    if (name != "node-data" && name != "cfg" && name != "node.log" && name != "config") outside.insert(name);
  }
  EXPECT_TRUE(outside.empty()) << *outside.begin();
  // The TLS certificate and key sit at their fixed paths in the workspace's config folder.
  std::set<std::string> in_config;
  for (const auto& entry : fs::directory_iterator(dir_ / "config")) in_config.insert(entry.path().filename().string());
  ASSERT_EQ(in_config.size(), 2u);
  for (const std::string& name : in_config) {
    EXPECT_TRUE(name.rfind("validator_", 0) == 0 && (name.ends_with("_cert.pem") || name.ends_with("_key.pem"))) << name;
  }
  std::set<std::string> in_cfg;
  for (const auto& entry : fs::directory_iterator(dir_ / "cfg")) in_cfg.insert(entry.path().filename().string());
  EXPECT_EQ(in_cfg, std::set<std::string>{"node.json"});
  // What used to land beside the data folder is now inside it.
  for (const char* name : {"security_config.json", "poh_storage", "poh_snapshots", "keys", "database", "ledger_db"}) {
    EXPECT_TRUE(fs::exists(dir_ / "node-data" / name)) << name;
  }
  // The preflight runs and its outcome is reported.
  EXPECT_NE(stopped.output.find("🏭 Production hardening: ACTIVE (preflight="), std::string::npos);
}

TEST_F(NodeHygiene, AnIdleValidatorLogsNoErrorAndAFewLinesPerBlock) {
  const pid_t pid = start_validator();
  ASSERT_GT(pid, 0);
  // From the first finalized block on, the node runs in its steady state.
  ASSERT_TRUE(wait_until(pid, [&] { return finalized_blocks() >= 1; })) << log_text();
  const std::size_t lines_before = lines_of(log_text()).size();
  const std::size_t blocks_before = finalized_blocks();
  constexpr std::size_t kBlocks = 20;
  ASSERT_TRUE(wait_until(pid, [&] { return finalized_blocks() >= blocks_before + kBlocks; })) << log_text();
  const std::vector<std::string> lines = lines_of(log_text());
  const std::size_t blocks = finalized_blocks() - blocks_before;
  auto [stopped, took] = stop(pid);
  EXPECT_EQ(stopped.status, 0) << stopped.output;

  const std::size_t steady_lines = lines.size() - lines_before;
  // Each block brings its stored and finalized lines and the send lines of the node's own votes.
  EXPECT_LE(steady_lines, blocks * 10) << steady_lines << " lines over " << blocks << " blocks";
  // Start-up included, nothing at error level but the start-up hello finding no bootstrap peer
  // (a lone validator has none), and no line of normal progress as a warning.
  std::string errors;
  for (const std::string& line : lines_of(stopped.output)) {
    if (line.find(" ERROR ") != std::string::npos && line.find(kNoBootstrapPeers) == std::string::npos) {
      errors += line + "\n";
    }
  }
  EXPECT_TRUE(errors.empty()) << errors;
  for (const char* progress :
       {"[FINALIZE→BFT] Advancing BFT finalized_slot", "[EVM-NONCE-TRACE]", "[VALIDATOR SNAPSHOT]",
        "[VOTE DEBUG]", "[TRY_FINALIZE]", "[GENESIS VERIFY] Balance", "Failed to broadcast self ValidatorRecord",
        "PRE-SPAWN DEBUG", "BLOCK PRODUCTION TASK: SPAWNED", "DELAY COMPLETE"}) {
    for (const std::string& line : lines_of(stopped.output)) {
      EXPECT_TRUE(line.find(progress) == std::string::npos || line.find(" INFO ") != std::string::npos) << line;
    }
  }
  // A fresh chain holds the genesis balance of the check account.
  EXPECT_NE(stopped.output.find("[GENESIS VERIFY] Balance matches expected genesis value"), std::string::npos);
}

// The node's own votes go through on a fresh chain and after a restart on its data: no vote of
// its own is refused, neither for a parent missing from the vote nor for a block that conflicts
// with its own finality (a block built beside its previous, not yet stored proposal).
TEST_F(NodeHygiene, TheValidatorRefusesNoVoteOfItsOwnOnAFreshChainOrAfterARestart) {
  constexpr std::size_t kBlocks = 15;
  std::string logs;
  for (const char* run : {"fresh chain", "restart"}) {
    SCOPED_TRACE(run);
    const pid_t pid = start_validator();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_until(pid, [&] { return finalized_blocks() >= kBlocks; })) << log_text();
    auto [stopped, took] = stop(pid);
    EXPECT_EQ(stopped.status, 0) << stopped.output;
    logs += stopped.output;
  }
  for (const char* refusal : {"[VORNIC SAFETY]", "[VORNIC TOWER]", "[VOTE ANCESTRY]", "Leader vote rejected"}) {
    for (const std::string& line : lines_of(logs)) EXPECT_EQ(line.find(refusal), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace velta::startup
