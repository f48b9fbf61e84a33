#include "sync/slot_clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>

#include "node/config.hpp"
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

constexpr std::uint64_t kClockGenesisS = 1'700'000'000;
constexpr std::int64_t kClockGenesisMs = static_cast<std::int64_t>(kClockGenesisS) * 1000;

void write_clock_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(SlotDuration, FallsBackTo400AndGuardsFastSlots) {
  CapturedLog log;
  ScopedEnv env{{"VELTA_ENABLE_FAST_SLOTS", std::nullopt}};
  for (const char* text : {"0", "49", "10001", "abc", " 600", ""}) {
    ScopedEnv slot("SLOT_MS", std::string(text));
    EXPECT_EQ(slot_duration_ms(), 400u) << text;
  }
  {
    ScopedEnv unset("SLOT_MS", std::nullopt);
    EXPECT_EQ(slot_duration_ms(), 400u);
  }
  EXPECT_TRUE(log.lines().empty());
  ScopedEnv slot("SLOT_MS", "+600");
  EXPECT_EQ(slot_duration_ms(), 600u);
  slot.set("SLOT_MS", "10000");
  EXPECT_EQ(slot_duration_ms(), 10'000u);

  slot.set("SLOT_MS", "50");
  EXPECT_EQ(slot_duration_ms(), 400u);
  EXPECT_EQ(slot_duration_ms(), 400u);
  EXPECT_EQ(log.count("[CONSENSUS CLOCK] Requested SLOT_MS=50 below production minimum 400; using 400."), 1u);
  slot.set("VELTA_ENABLE_FAST_SLOTS", " yes ");
  EXPECT_EQ(slot_duration_ms(), 50u);
  slot.set("VELTA_ENABLE_FAST_SLOTS", "True");
  EXPECT_EQ(slot_duration_ms(), 400u);
  EXPECT_EQ(log.count("Requested SLOT_MS"), 1u);  // once per process
}

TEST(SlotsPerEpoch, IsCompiledInAndWarnsOnceAboutAnOverride) {
  CapturedLog log;
  for (const char* text : {"172800", "+172800"}) {
    ScopedEnv env("SLOTS_PER_EPOCH", std::string(text));
    EXPECT_EQ(slots_per_epoch(), 172'800u);
  }
  EXPECT_FALSE(log.contains("Ignoring runtime SLOTS_PER_EPOCH"));
  for (const char* text : {"100", ""}) {
    ScopedEnv env("SLOTS_PER_EPOCH", std::string(text));
    EXPECT_EQ(slots_per_epoch(), 172'800u);
  }
  EXPECT_EQ(log.count("[CONSENSUS CLOCK] Ignoring runtime SLOTS_PER_EPOCH=100; compiled consensus value is 172800."), 1u);
  EXPECT_EQ(log.count("Ignoring runtime SLOTS_PER_EPOCH"), 1u);
}

TEST(GenesisTime, TakesTheFirstSourceThatGivesIt) {
  using Opt = std::optional<std::string>;
  struct Case {
    Opt file, env;
    std::optional<std::uint64_t> compiled, expected;
  };
  const Case cases[] = {
      {R"({"block":{"timestamp":1234567},"genesis_time":9})", "7", 5, 1'234'567},
      {R"({"genesis_time":9})", "7", 5, 9'000'000},
      {R"({"block":{"timestamp":-1},"genesis_time":9})", "7", 5, 9'000'000},
      {R"({"block":{}})", "7", 5, 7'000'000},
      {"not json", "+7", 5, 7'000'000},
      {std::nullopt, " 7", 5, 5},  // the variable is not trimmed
      {std::nullopt, std::nullopt, 5, 5},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(genesis_time_us_from(c.file, c.env, c.compiled), c.expected) << c.file.value_or("-");
  }
}

TEST(GenesisTime, ReadsTheWorkingDirectoryFileThenTheVariableThenTheBuiltInNetwork) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  ScopedEnv env("GENESIS_TIME_UNIX", std::nullopt);
  const auto built_in = genesis_time_us();
  ASSERT_TRUE(built_in);  // every shipped network states its genesis_time
  env.set("GENESIS_TIME_UNIX", "42");
  EXPECT_EQ(genesis_time_us(), 42'000'000u);
  std::filesystem::create_directories("config");
  write_clock_file("config/genesis.json", R"({"genesis_time": 43})");
  EXPECT_EQ(genesis_time_us(), 43'000'000u);
}

TEST(WallClockSlot, CountsWholeSlotsSinceGenesis) {
  EXPECT_EQ(wall_clock_slot_at(1'000'000, 2'199'999, 400), 2u);
  EXPECT_EQ(wall_clock_slot_at(1'000'000, 1'000'000, 400), 0u);
  EXPECT_EQ(wall_clock_slot_at(1'000'000, 500, 400), 0u);
  EXPECT_EQ(wall_clock_slot_at(1'000'000, 1'400'000, 400), 1u);
  EXPECT_EQ(wall_clock_slot_at(1'000'000, 1'399'999, 400), 0u);
  EXPECT_EQ(wall_clock_slot_at(0, 5'000, 0), 5u);  // a zero length counts as 1 ms
}

// A working directory without config/genesis.json, the genesis time in GENESIS_TIME_UNIX and a
// fake wall clock.
struct FakeGenesisClock {
  TempDir dir;
  ScopedCwd cwd{dir.path()};
  ScopedEnv env{{"GENESIS_TIME_UNIX", std::to_string(kClockGenesisS)}, {"SLOT_MS", std::nullopt}};
  util::FakeWallClock clock;
  util::ScopedWallClock scoped{clock};
  void at_us(std::int64_t offset_us) {
    clock.set(util::WallClock::time_point(std::chrono::milliseconds(kClockGenesisMs) + std::chrono::microseconds(offset_us)));
  }
};

TEST(WallClockSlot, AndTheProductionCapFollowTheFakeClock) {
  FakeGenesisClock t;
  struct Case {
    std::int64_t offset_us;
    std::uint64_t wall, cap;
  };
  const Case cases[] = {
      {-5'000'000, 0, 0}, {-1, 0, 0}, {0, 0, 10}, {399'999, 0, 10}, {400'000, 1, 11}, {4'000'000, 10, 20},
  };
  for (const Case& c : cases) {
    t.at_us(c.offset_us);
    EXPECT_EQ(wall_clock_slot(), c.wall) << c.offset_us;
    EXPECT_EQ(production_wall_cap(), c.cap) << c.offset_us;
    EXPECT_EQ(local_production_slot_cap(), c.cap) << c.offset_us;
  }
}

TEST(GenesisTimeReached, UsesTheInstalledGenesisSeconds) {
  FakeGenesisClock t;
  init_wall_clock_slot(0, 400);
  t.at_us(-10'000'000);
  EXPECT_TRUE(genesis_time_reached());  // nothing installed
  init_wall_clock_slot(kClockGenesisS, 400);
  EXPECT_FALSE(genesis_time_reached());
  t.at_us(0);
  EXPECT_TRUE(genesis_time_reached());
  init_wall_clock_slot(0, 400);
}

TEST(PersistDrift, WarnsOncePerStreakAndReturnsTheSlot) {
  FakeGenesisClock t;
  t.at_us(4'000'000);  // wall slot 10
  CapturedLog log;
  EXPECT_EQ(check_persist_drift(610, "test"), 610u);
  EXPECT_FALSE(log.contains("Persisting monotonic slot"));
  EXPECT_EQ(check_persist_drift(611, "test"), 611u);
  EXPECT_EQ(warn_persisted_slot_drift(700, "test"), 700u);
  EXPECT_EQ(log.count("[CONSENSUS CLOCK] Persisting monotonic slot 611 from test although wall=10 drift_limit=600"), 1u);
  EXPECT_EQ(log.count("Persisting monotonic slot"), 1u);
  check_persist_drift(5, "test");  // ends the streak
  check_persist_drift(900, "again");
  EXPECT_EQ(log.count("Persisting monotonic slot"), 2u);
  check_persist_drift(0, "test");
}

TEST(ReadSlotFile, AcceptsTrimmedDecimalOnly) {
  TempDir dir;
  const std::string path = dir.sub("slot.txt");
  EXPECT_EQ(read_slot_file(path), std::nullopt);  // missing
  struct Case {
    const char* text;
    std::optional<std::uint64_t> slot;
  };
  const Case cases[] = {{"12345\n", 12345}, {" +7 ", 7}, {"0", 0}, {"-5", std::nullopt}, {"12a", std::nullopt},
                        {"", std::nullopt}, {"18446744073709551616", std::nullopt}};
  for (const Case& c : cases) {
    write_clock_file(path, c.text);
    EXPECT_EQ(read_slot_file(path), c.slot) << c.text;
    EXPECT_EQ(read_persisted_slot(path), c.slot) << c.text;
  }
}

TEST(ConsensusDir, FollowsTheConfiguration) {
  node::NodeConfig config;
  EXPECT_EQ(consensus_dir(config), "./data/validator_default/consensus");
  config.node_id = "n7";
  EXPECT_EQ(consensus_dir(config), "./data/validator_n7/consensus");
  config.data_dir = "/srv/velta";
  EXPECT_EQ(consensus_dir(config), "/srv/velta/consensus");
}

}  // namespace
}  // namespace velta::sync
