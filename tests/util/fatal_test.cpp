#include "testing/scoped_env.hpp"
#include "util/fatal.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <latch>
#include <optional>
#include <string>
#include <thread>

#include "util/log.hpp"

namespace velta::util {
namespace {

void write_stderr(std::string_view text) { [[maybe_unused]] auto n = ::write(2, text.data(), text.size()); }

// In the dying process: log lines go to standard error, where the death test reads them.
void log_to_stderr(std::string_view filter = "info") {
  log::reinit_logging_for_testing(log::OutputOptions{log::LogFilter::from_value(std::string(filter)),
                                                     false,
                                                     [](const log::Record& r) { write_stderr(r.line); }});
}

std::atomic<int> g_hook_calls{0};

// A second flush would be a fault: it ends the process with a code no test expects.
Status counting_hook(bool sync) {
  if (g_hook_calls.fetch_add(1) > 0) std::_Exit(99);
  write_stderr(sync ? "hook sync\n" : "hook async\n");
  return {};
}

Status failing_hook(bool) { return Err("disk on fire"); }

class FatalDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FatalDeathTest, LogsAndExitsWithTheCodeWithoutDatabase) {
  for (int code : {1, 70, 91}) {
    EXPECT_EXIT(
        {
          log_to_stderr();
          fatal_error("DHT", "Failed to initialize DHT: boom", code);
        },
        ::testing::ExitedWithCode(code),
        "ERROR \\[FATAL\\] context=DHT code=" + std::to_string(code) +
            " detail=Failed to initialize DHT: boom\n.*INFO \\[FATAL\\] No global DB handle — skipping flush");
  }
}

TEST_F(FatalDeathTest, FlushesThroughTheHook) {
  EXPECT_EXIT(
      {
        log_to_stderr();
        set_wal_flush_hook(counting_hook);
        fatal_error("ledger_db_parent_dir", "Failed to create parent directory 'x': denied", 80);
      },
      ::testing::ExitedWithCode(80),
      "\\[FATAL\\] context=ledger_db_parent_dir code=80 detail=Failed to create parent directory 'x': "
      "denied\n.*\\[FATAL\\] Flushing RocksDB WAL before exit...\n.*hook sync\n.*\\[FATAL\\] RocksDB WAL "
      "flush complete");
}

TEST_F(FatalDeathTest, FailedFlushKeepsTheCallersCode) {
  EXPECT_EXIT(
      {
        log_to_stderr();
        set_wal_flush_hook(failing_hook);
        fatal_error("ledger_db_open_fail_closed", "cannot open", 81);
      },
      ::testing::ExitedWithCode(81), "ERROR \\[FATAL\\] RocksDB WAL flush failed: disk on fire");
}

TEST_F(FatalDeathTest, WarnLevelHidesInfoLinesButStillFlushes) {
  EXPECT_EXIT(
      {
        log::reinit_logging_for_testing(log::OutputOptions{
            log::LogFilter::from_value("warn"), false, [](const log::Record& r) {
              if (r.level < log::Level::warn) std::_Exit(98);
              write_stderr(r.line);
            }});
        set_wal_flush_hook(counting_hook);
        fatal_error("Block Production", "Failed to spawn thread: no memory", 1);
      },
      ::testing::ExitedWithCode(1), "\\[FATAL\\] context=Block Production code=1 .*hook sync");
}

TEST_F(FatalDeathTest, ConcurrentCallersFlushOnce) {
  EXPECT_EXIT(
      {
        log_to_stderr();
        set_wal_flush_hook(counting_hook);
        std::latch go(2);
        std::thread a([&] {
          go.arrive_and_wait();
          fatal_error("A", "first", 3);
        });
        std::thread b([&] {
          go.arrive_and_wait();
          fatal_error("B", "second", 4);
        });
        a.join();
        b.join();
      },
      [](int status) {
        return WIFEXITED(status) && (WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 4);
      },
      "\\[FATAL-REENTRANT\\] context=[AB] detail=(first|second)\n");
}

// A second caller arriving while the first flushes waits: the exit code is the first's.
Status hook_that_lets_a_second_caller_in(bool) {
  std::thread([] { fatal_error("HTTP Server", "Failed to spawn thread: again", 2); }).detach();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for the second caller to act
  return {};
}

TEST_F(FatalDeathTest, SecondCallerDoesNotExitDuringTheFlush) {
  EXPECT_EXIT(
      {
        log_to_stderr();
        set_wal_flush_hook(hook_that_lets_a_second_caller_in);
        fatal_error("Production Heartbeat", "block production loop heartbeat stale", 91);
      },
      ::testing::ExitedWithCode(91),
      "\\[FATAL-REENTRANT\\] context=HTTP Server detail=Failed to spawn thread: again\n.*\\[FATAL\\] "
      "RocksDB WAL flush complete");
}

Status hook_that_fails_fatally(bool) { fatal_error("nested", "inside the flush", 5); }

TEST_F(FatalDeathTest, NestedCallExitsAtOnceWithItsCode) {
  EXPECT_EXIT(
      {
        log_to_stderr();
        set_wal_flush_hook(hook_that_fails_fatally);
        fatal_error("outer", "first", 1);
      },
      ::testing::ExitedWithCode(5),
      "\\[FATAL\\] context=outer code=1 detail=first\n.*\\[FATAL-REENTRANT\\] context=nested "
      "detail=inside the flush\n");
}

TEST(FatalFlush, DurabilityRule) {
  struct Case {
    std::optional<std::string> force, node_type, relaxed, low;
    bool sync;
  };
  const Case cases[] = {
      {" YES ", "RPC", std::nullopt, std::nullopt, true},
      {std::nullopt, "rpc", std::nullopt, std::nullopt, false},
      {std::nullopt, " Rpc ", std::nullopt, std::nullopt, false},
      {std::nullopt, std::nullopt, "1", std::nullopt, false},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, true},
      {std::nullopt, std::nullopt, std::nullopt, "True", false},
      {"0", "validator", "no", "off", true},
  };
  for (const Case& c : cases) {
    test_support::ScopedEnv force("VELTA_ROCKSDB_FORCE_SYNC", c.force);
    test_support::ScopedEnv node_type("NODE_TYPE", c.node_type);
    test_support::ScopedEnv relaxed("VELTA_ROCKSDB_RELAXED_SYNC", c.relaxed);
    test_support::ScopedEnv low("VELTA_LOW_RESOURCE_DB", c.low);
    test_support::ScopedEnv low_all("VELTA_LOW_RESOURCE", std::nullopt);
    EXPECT_EQ(fatal_flush_is_sync(), c.sync)
        << c.force.value_or("-") << " " << c.node_type.value_or("-") << " " << c.relaxed.value_or("-")
        << " " << c.low.value_or("-");
  }
}

}  // namespace
}  // namespace velta::util
