#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "runtime/testing.hpp"
#include "startup/checkpoint_restore.hpp"
#include "testing/captured_log.hpp"

namespace velta::startup {
namespace {

struct Published {
  std::string hash;
  std::string source;
  std::uint64_t slot;
  bool metadata_only;
  bool operator==(const Published&) const = default;
};

// A node's finality state as tables: what the database holds, the cache file, the slots the
// node already has, and what publication answers.
struct FakeNode {
  std::uint64_t tip = 0;
  Result<std::optional<std::uint64_t>> cursor = std::optional<std::uint64_t>{};
  std::map<std::uint64_t, std::string> hashes;
  std::optional<vornic::RecoveryCheckpoint> cached;
  HeldFinalizedSlots held;
  std::optional<std::string> refusal;
  std::vector<Published> published;

  CheckpointRestoreSources sources() {
    CheckpointRestoreSources s;
    s.chain_tip_slot = [this]() -> runtime::Task<std::uint64_t> { co_return tip; };
    s.finalized_cursor = [this] { return cursor; };
    s.finalized_hash = [this](std::uint64_t slot) -> Result<std::optional<std::string>> {
      auto it = hashes.find(slot);
      if (it == hashes.end()) return std::optional<std::string>{};
      return std::optional<std::string>(it->second);
    };
    s.highest_finalized_hash = [this]() -> Result<std::optional<std::pair<std::uint64_t, std::string>>> {
      if (hashes.empty()) return std::optional<std::pair<std::uint64_t, std::string>>{};
      return std::optional(*hashes.rbegin());
    };
    s.cached_checkpoint = [this] { return cached; };
    s.held_finalized_slots = [this]() -> runtime::Task<HeldFinalizedSlots> { co_return held; };
    s.publish = [this](std::string hash, std::string source, std::uint64_t slot,
                       bool metadata_only) -> runtime::Task<Status> {
      published.push_back({hash, source, slot, metadata_only});
      if (refusal) co_return Err(*refusal);
      co_return Status{};
    };
    return s;
  }

  std::vector<std::string> run() {
    test_support::CapturedLog log;
    runtime::run_to_completion(restore_startup_finality_checkpoint(sources()));
    return log.messages();
  }
};

const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

TEST(StartupCheckpointRestore, FreshDatabaseWritesOneLine) {
  FakeNode node;
  const auto lines = node.run();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[STARTUP FINALITY] No persisted finalized checkpoint found in DB");
  EXPECT_TRUE(node.published.empty());
}

TEST(StartupCheckpointRestore, DatabaseCheckpointIsOfferedOnlyAtOrBelowTheTip) {
  struct Case {
    const char* name;
    std::uint64_t tip;
    Result<std::optional<std::uint64_t>> cursor;
    std::map<std::uint64_t, std::string> hashes;
    std::vector<Published> offered;
    std::string line;
  };
  const Case cases[] = {
      {"cursor above the tip", 100, std::optional<std::uint64_t>(120), {{120, kHashA}}, {}, "is ahead of local chain_tip_slot=100"},
      {"cursor at the tip", 120, std::optional<std::uint64_t>(120), {{120, kHashA}},
       {{kHashA, "startup-db-cursor", 120, false}}, "Restored materialized DB checkpoint slot=120 hash=aaaaaaaaaaaa"},
      {"empty chain", 0, std::optional<std::uint64_t>(5), {{5, kHashA}}, {}, "is ahead of local chain_tip_slot=0"},
      {"cursor without hash falls back to the scan", 200, std::optional<std::uint64_t>(150), {{90, kHashB}},
       {{kHashB, "startup-finalized-hash-scan", 90, false}}, "has no persisted finalized hash; scanning"},
      {"cursor 0 scans", 200, std::optional<std::uint64_t>(0), {{70, kHashB}},
       {{kHashB, "startup-finalized-hash-scan", 70, false}}, "DB finalized cursor is 0"},
      {"unreadable cursor scans", 200, Err(std::string("io")), {{70, kHashB}},
       {{kHashB, "startup-finalized-hash-scan", 70, false}}, "Failed to read DB finalized cursor: io"},
  };
  for (const auto& c : cases) {
    FakeNode node;
    node.tip = c.tip;
    node.cursor = c.cursor;
    node.hashes = c.hashes;
    const auto lines = node.run();
    EXPECT_EQ(node.published, c.offered) << c.name;
    bool found = false;
    for (const auto& l : lines) found = found || l.find(c.line) != std::string::npos;
    EXPECT_TRUE(found) << c.name;
  }
}

TEST(StartupCheckpointRestore, CachedCheckpointNeedsANewerSlotAndATrustedSource) {
  struct Case {
    const char* source;
    HeldFinalizedSlots held;
    std::optional<Published> offered;
  };
  const Case cases[] = {
      {"Snapshot", {}, Published{kHashA, "startup-cache-restore:Snapshot", 50, true}},
      {"peer-quorum", {}, Published{kHashA, "startup-cache-restore:peer-quorum", 50, false}},
      {"bft-materialized", {60, 0, 0}, Published{kHashA, "startup-cache-restore:bft-materialized", 50, false}},
      {"OPERATOR", {}, Published{kHashA, "startup-cache-restore:OPERATOR", 50, true}},
      {"startup-cache-restore:peer-quorum", {}, Published{kHashA, "startup-cache-restore:peer-quorum", 50, true}},
      {"metadata", {}, std::nullopt},
      {"gossip", {}, std::nullopt},
      {"peer-quorum", {50, 50, 70}, std::nullopt},  // not newer than what the node holds
  };
  for (const auto& c : cases) {
    FakeNode node;
    node.cached = vornic::RecoveryCheckpoint{50, kHashA, 10, c.source};
    node.held = c.held;
    const auto lines = node.run();
    if (c.offered) {
      ASSERT_EQ(node.published.size(), 1u) << c.source;
      EXPECT_EQ(node.published[0], *c.offered) << c.source;
      EXPECT_EQ(lines.back().rfind("[STARTUP FINALITY] Restored cached checkpoint slot=50 hash=aaaaaaaaaaaa source=", 0),
                0u)
          << lines.back();
    } else {
      EXPECT_TRUE(node.published.empty()) << c.source;
    }
  }
  FakeNode untrusted;
  untrusted.cached = vornic::RecoveryCheckpoint{50, kHashA, 10, "metadata"};
  const auto lines = untrusted.run();
  EXPECT_EQ(lines.back(), "[STARTUP FINALITY] Ignoring cached checkpoint slot=50 from untrusted source 'metadata'");
}

TEST(StartupCheckpointRestore, BothSourcesAlwaysRunAndRefusalsOnlyWarn) {
  FakeNode node;
  node.tip = 120;
  node.cursor = std::optional<std::uint64_t>(120);
  node.hashes = {{120, "abc"}};
  node.cached = vornic::RecoveryCheckpoint{130, kHashB, 11, "peer-quorum"};
  node.refusal = "not backed";
  const auto lines = node.run();
  ASSERT_EQ(node.published.size(), 2u);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[STARTUP FINALITY] DB checkpoint slot=120 hash=abc source=startup-db-cursor was not restored: "
                      "not backed"),
            lines.end());
  EXPECT_EQ(lines.back(), "[STARTUP FINALITY] Cached checkpoint slot=130 source=peer-quorum was not restored: not backed");
}

}  // namespace
}  // namespace velta::startup
