// The runtime genesis hash and its file.
#include <gtest/gtest.h>

#include <algorithm>

#include "genesis/genesis.hpp"
#include "genesis/genesis_block.hpp"
#include "genesis/genesis_hash.hpp"
#include "node/config.hpp"
#include "support.hpp"

namespace velta::genesis {
namespace {

using test::CapturedLog;
using test::read_file;
using test::TempDir;
using test::write_file;

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

class RuntimeGenesisHash : public ::testing::Test {
 protected:
  TempDir dir;
  const std::string hash = canonical_genesis_block().hash;
  const std::string consensus = (dir / "data/consensus").string();
  const std::string current = consensus + "/genesis_hash.txt";
  const std::string legacy = (dir / "config/genesis_hash.txt").string();
};

TEST_F(RuntimeGenesisHash, ComputesAndCachesWhenNoFileExists) {
  CapturedLog log("info");
  EXPECT_EQ(resolve_runtime_genesis_hash(consensus, legacy), hash);
  EXPECT_EQ(read_file(current), hash);  // directories created, no line end
  EXPECT_TRUE(log.contains("🌱 Using deterministic runtime genesis hash (" + hash.substr(0, 8) + ") and caching at " + current));
  EXPECT_FALSE(log.contains("differs from canonical constant"));
}

TEST_F(RuntimeGenesisHash, ReplacesAStaleUpperCaseCopy) {
  write_file(current, upper(hash));
  CapturedLog log("info");
  EXPECT_EQ(resolve_runtime_genesis_hash(consensus, legacy), hash);
  EXPECT_TRUE(log.contains("⚠️ Ignoring stale genesis hash at " + current + ": " + upper(hash) + " — runtime genesis is " + hash));
  EXPECT_EQ(read_file(current), hash);
}

TEST_F(RuntimeGenesisHash, TakesOverTheLegacyCopyAfterAnInvalidCurrentFile) {
  write_file(current, hash.substr(0, 63));
  write_file(legacy, hash + "\n");
  CapturedLog log("info");
  EXPECT_EQ(resolve_runtime_genesis_hash(consensus, legacy), hash);
  EXPECT_TRUE(log.contains("⚠️ Genesis hash at " + current + " is invalid (63 chars) - ignoring"));
  EXPECT_TRUE(log.contains("🌱 Loaded canonical genesis hash (legacy config/genesis_hash.txt)"));
  EXPECT_EQ(read_file(current), hash);
}

TEST_F(RuntimeGenesisHash, KeepsAMatchingFileWithATrailingNewline) {
  write_file(current, hash + "\r\n");
  CapturedLog log("info");
  EXPECT_EQ(resolve_runtime_genesis_hash(consensus, legacy), hash);
  EXPECT_TRUE(log.contains("🌱 Loaded canonical genesis hash (" + current + ")"));
  EXPECT_EQ(read_file(current), hash + "\r\n");  // not rewritten
}

TEST_F(RuntimeGenesisHash, PlanningWritesNothingUntilTheWriteIsMade) {
  write_file(current, std::string(64, 'f'));  // another network's hash
  const auto planned = plan_runtime_genesis_hash(consensus, legacy);
  EXPECT_EQ(planned.hash, hash);
  EXPECT_EQ(planned.file_to_write, current);
  EXPECT_EQ(read_file(current), std::string(64, 'f'));
  write_planned_genesis_hash(planned);
  EXPECT_EQ(read_file(current), hash);
  EXPECT_FALSE(plan_runtime_genesis_hash(consensus, legacy).file_to_write);
}

TEST_F(RuntimeGenesisHash, LogsAFailedWriteAndStillAnswers) {
  write_file(dir / "blocker", "x");  // a file where the consensus directory should be
  test::TestGenesisDocs docs;
  CapturedLog log("info");
  // The constant follows the test genesis, so nothing differs.
  {
    ScopedTestGenesis scoped(docs.config(), docs.accounts());
    ASSERT_TRUE(scoped.ok());
    EXPECT_EQ(resolve_runtime_genesis_hash((dir / "blocker/consensus").string(), legacy), canonical_genesis_block().hash);
  }
  EXPECT_FALSE(log.contains("differs from canonical constant"));
  EXPECT_TRUE(log.contains("⚠️ Failed to create genesis hash directory " + (dir / "blocker/consensus").string() + ": "));
}

TEST(ReadGenesisHashFile, IgnoresMissingAndUnreadableFilesSilently) {
  TempDir dir;
  CapturedLog log("info");
  const std::string h(64, 'a');
  EXPECT_FALSE(read_genesis_hash_file((dir / "none").string(), h, "x"));
  write_file(dir / "bad", "\xff" + h);
  EXPECT_FALSE(read_genesis_hash_file((dir / "bad").string(), h, "x"));
  EXPECT_FALSE(log.contains("genesis hash"));
  write_file(dir / "good", "  " + h + "\n");
  EXPECT_EQ(read_genesis_hash_file((dir / "good").string(), h, "x"), h);
}

}  // namespace
}  // namespace velta::genesis
