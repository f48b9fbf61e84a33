#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "testing/scoped_env.hpp"
#include "runtime/channel.hpp"
#include "runtime/panic.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"
#include "util/cpu_count.hpp"
#include "startup/runtime_main.hpp"

namespace velta::startup {
namespace {

using runtime::Task;

// ---- sizing ----

TEST(RuntimeSizing, ReadsTheThreeVariablesWithTheirDefaults) {
  const std::size_t cpus = util::available_cpus();
  struct Case {
    std::optional<std::string> workers, blocking, stack;
    RuntimeSizing expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, {cpus, 128, 8}},
      {"+4", "16", "16", {4, 16, 16}},
      {"4", "+1", "0", {4, 1, 0}},
      {"-4", "x", "-1", {cpus, 128, 8}},
      {" 4", "", "8MB", {cpus, 128, 8}},
      {"4 ", "1e3", " 16", {cpus, 128, 8}},
      {"4.0", "+", "16 ", {cpus, 128, 8}},
      {"four", "-", "", {cpus, 128, 8}},
      {"", std::nullopt, std::nullopt, {cpus, 128, 8}},
      {"18446744073709551616", "18446744073709551615", std::nullopt, {cpus, 18446744073709551615ull, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.workers.value_or("<unset>"));
    velta::test_support::ScopedEnv env;
    env.set("VELTA_WORKER_THREADS", c.workers);
    env.set("VELTA_BLOCKING_THREADS", c.blocking);
    env.set("VELTA_STACK_SIZE", c.stack);
    auto sizing = read_runtime_sizing();
    EXPECT_EQ(sizing.worker_threads, c.expected.worker_threads);
    EXPECT_EQ(sizing.blocking_threads, c.expected.blocking_threads);
    EXPECT_EQ(sizing.stack_mib, c.expected.stack_mib);
  }
}

TEST(RuntimeSizing, StackMibBecomesBytes) {
  EXPECT_EQ((RuntimeSizing{1, 1, 8}.stack_bytes()), 8'388'608u);
  EXPECT_EQ((RuntimeSizing{1, 1, 16}.stack_bytes()), 16'777'216u);
  EXPECT_EQ((RuntimeSizing{1, 1, SIZE_MAX}.stack_bytes()), SIZE_MAX);
}

TEST(RuntimeSizing, RefusesSizesThatCannotWorkNamingTheVariable) {
  constexpr std::size_t kLimit = 1000;
  struct Case {
    RuntimeSizing sizing;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {{4, 128, 8}, ""},
      {{kLimit, kLimit, 1}, ""},
      {{0, 0, 8}, ""},  // zero counts are the runtime's own panic
      {{4, 128, 0}, "VELTA_STACK_SIZE=0: a thread stack needs at least 1 MiB"},
      {{4, 128, (SIZE_MAX >> 20) + 1}, "VELTA_STACK_SIZE=17592186044416: the stack size in bytes does not fit"},
      {{kLimit + 1, 128, 8}, "VELTA_WORKER_THREADS=1001: more threads than the system lets this process start (1000)"},
      {{4, kLimit + 1, 8}, "VELTA_BLOCKING_THREADS=1001: more threads than the system lets this process start (1000)"},
  };
  for (const auto& c : cases) {
    auto st = check_runtime_sizing(c.sizing, kLimit);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error();
    } else {
      ASSERT_FALSE(st) << c.error;
      EXPECT_EQ(st.error().rfind(c.error, 0), 0u) << st.error();
    }
  }
  // This machine's limit is real and lets the defaults through.
  const std::size_t limit = system_thread_limit();
  EXPECT_GE(limit, kDefaultBlockingThreads);
  EXPECT_TRUE(check_runtime_sizing(read_runtime_sizing(), limit));
}

// ---- the process entry, run in child processes ----

int count_lines(const std::string& text, const std::string& needle, bool at_start) {
  int count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (at_start ? line.rfind(needle, 0) == 0 : line.find(needle) != std::string::npos) ++count;
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return count;
}

// In a death-test child: runs runtime_main with standard output and error going to a file, then
// writes what they received to the real standard error, followed by "error lines: N" (lines
// beginning "Error: ") and "runtime lines: N" (lines holding `runtime_line`), and exits with
// runtime_main's status.
[[noreturn]] void run_entry(const MainBody& body, const std::string& runtime_line = "VELTA Runtime:") {
  std::fflush(nullptr);
  FILE* capture = std::tmpfile();
  int saved_err = ::dup(STDERR_FILENO);
  ::dup2(::fileno(capture), STDOUT_FILENO);
  ::dup2(::fileno(capture), STDERR_FILENO);
  int status = runtime_main(body);
  std::fflush(nullptr);
  ::dup2(saved_err, STDERR_FILENO);
  std::string text;
  std::rewind(capture);
  for (int c; (c = std::fgetc(capture)) != EOF;) text.push_back(static_cast<char>(c));
  std::fprintf(stderr, "%s\nerror lines: %d\nruntime lines: %d\n", text.c_str(), count_lines(text, "Error: ", true),
               count_lines(text, runtime_line, false));
  std::fflush(stderr);
  std::_Exit(status);
}

Task<Status> succeed() { co_return Status{}; }

class RuntimeMainDeathTest : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// A size that cannot work ends the process before the body runs: zero thread counts with the
// runtime's panic (101), a refused stack size with an error line naming the variable (1).
TEST_F(RuntimeMainDeathTest, SizesThatCannotWorkEndTheProcessBeforeTheBodyRuns) {
  struct Case {
    const char* variable;
    int status;
    std::string output;  // regular expression
  };
  const Case cases[] = {
      {"VELTA_BLOCKING_THREADS", 101,
       "\\?\\? CRITICAL ERROR: NODE PANIC DETECTED \\?\\?\nMessage: Max blocking threads cannot be set to 0\n"
       "Location: [^\n]*runtime\\.cpp:[0-9]+\nStack Trace:\n"},
      {"VELTA_WORKER_THREADS", 101, "Message: Worker threads cannot be set to 0\n"},
      {"VELTA_STACK_SIZE", 1, "Error: VELTA_STACK_SIZE=0: [^\n]*\n(.|\n)*error lines: 1\nruntime lines: 0\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          velta::test_support::ScopedEnv env;
          env.set(c.variable, "0");
          run_entry([]() -> Task<Status> {
            std::_Exit(7);
            co_return Status{};
          });
        },
        testing::ExitedWithCode(c.status), c.output)
        << c.variable;
  }
}

TEST_F(RuntimeMainDeathTest, SuccessLogsTheRuntimeLineOnceAndExitsWith0) {
  EXPECT_EXIT(
      {
        velta::test_support::ScopedEnv env;
        env.set("VELTA_WORKER_THREADS", "3");
        env.set("VELTA_BLOCKING_THREADS", "5");
        env.set("VELTA_STACK_SIZE", "2");
        run_entry(succeed, "VELTA Runtime: 3 worker threads, 5 blocking threads, 2MB stack");
      },
      testing::ExitedWithCode(0), "error lines: 0\nruntime lines: 1\n");
}

TEST_F(RuntimeMainDeathTest, BodyErrorPrintsOneErrorLineAndExitsWith1) {
  EXPECT_EXIT(run_entry([]() -> Task<Status> { co_return Err("configuration refused"); }),
              testing::ExitedWithCode(1), "Error: configuration refused\n(.|\n)*error lines: 1\n");
}

TEST_F(RuntimeMainDeathTest, BodyPanicIsReportedAndExitsWith101) {
  EXPECT_EXIT(run_entry([]() -> Task<Status> {
                runtime::panic("main body broke");
                co_return Status{};
              }),
              testing::ExitedWithCode(101),
              "Message: main body broke\nLocation: [^\n]*runtime_main_test\\.cpp:[0-9]+\n(.|\n)*error lines: 0\n");
}

TEST_F(RuntimeMainDeathTest, NonTextPanicIsReportedAsUnknown) {
  EXPECT_EXIT(run_entry([]() -> Task<Status> {
                throw 42;
                co_return Status{};
              }),
              testing::ExitedWithCode(101), "Message: Unknown panic\nLocation: unknown:0\n");
}

TEST_F(RuntimeMainDeathTest, APanickingTaskDoesNotStopTheNode) {
  EXPECT_EXIT(run_entry([]() -> Task<Status> {
                auto* rt = runtime::Runtime::current();
                runtime::TaskGroup tasks(rt->executor(), 4);
                runtime::Channel<int> later;
                tasks.try_spawn([]() -> Task<void> {
                  runtime::panic("task broke");
                  co_return;
                }());
                tasks.try_spawn([](runtime::Channel<int>& out) -> Task<void> { co_await out.send(1); }(later));
                auto v = co_await later.recv();
                co_await tasks.stop();
                if (v != std::optional<int>(1)) co_return Err("later task did not run");
                co_return Status{};
              }),
              testing::ExitedWithCode(0), "Message: task broke\n(.|\n)*error lines: 0\n");
}

}  // namespace
}  // namespace velta::startup
