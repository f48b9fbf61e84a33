#include "sync/slot_state_file.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "runtime/testing.hpp"
#include "sync/slot_clock.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_cwd.hpp"
#include "testing/scoped_env.hpp"
#include "testing/temp_dir.hpp"
#include "util/clock.hpp"

namespace velta::sync {
namespace {

using test_support::CapturedLog;
using test_support::ScopedCwd;
using test_support::ScopedEnv;
using test_support::TempDir;

std::string slot_file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(SlotStateFile, LivesInTheConsensusDirectoryAndIsCreatedWithIt) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  EXPECT_EQ(slot_state_path(), "./data/validator_default/consensus/slot_state.txt");
  EXPECT_EQ(read_persisted_slot(), std::nullopt);
  ASSERT_TRUE(persist_slot_now(0));
  EXPECT_EQ(slot_file_text(slot_state_path()), "0");
  ASSERT_TRUE(runtime::run_to_completion(persist_slot_async(12345)));
  EXPECT_EQ(slot_file_text(slot_state_path()), "12345");
  EXPECT_EQ(read_persisted_slot(), 12345u);
  // Only the file itself is left behind: the write goes through a renamed temporary.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator("./data/validator_default/consensus"),
                          std::filesystem::directory_iterator{}),
            1);
}

TEST(SlotStateFile, WritesAFarFutureSlotWithTheDriftWarning) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  ScopedEnv env{{"GENESIS_TIME_UNIX", "1700000000"}, {"SLOT_MS", std::nullopt}};
  util::FakeWallClock clock(util::WallClock::time_point(std::chrono::seconds(1'700'000'004)));  // wall slot 10
  util::ScopedWallClock scoped(clock);
  check_persist_drift(0, "reset");
  CapturedLog log;
  ASSERT_TRUE(persist_slot_now(611));
  EXPECT_EQ(read_persisted_slot(), 611u);
  EXPECT_TRUE(log.contains("Persisting monotonic slot 611 from sync-write although wall=10 drift_limit=600"));
  check_persist_drift(0, "reset");
}

TEST(SlotStateFile, ReportsAWriteThatCannotCreateItsDirectory) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  std::ofstream("data") << "a file where the folder should be";
  EXPECT_FALSE(persist_slot_now(5));
  EXPECT_FALSE(write_slot_file(dir.sub("data/x/slot_state.txt"), 5));
}

}  // namespace
}  // namespace velta::sync
