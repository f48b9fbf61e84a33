#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/panic.hpp"
#include "util/log.hpp"

namespace velta::runtime {
namespace {

std::exception_ptr capture(void (*raise)()) {
  try {
    raise();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(Panic, DescribesEachKindOfPayload) {
  struct Case {
    const char* label;
    void (*raise)();
    const char* message;
    bool own_location;
  };
  const Case cases[] = {
      {"own panic", [] { panic("own panic text"); }, "own panic text", true},
      {"std exception", [] { throw std::runtime_error("runtime error text"); }, "runtime error text", false},
      {"owned string", [] { throw std::string("owned text"); }, "owned text", false},
      {"borrowed string", [] { throw "borrowed text"; }, "borrowed text", false},
      {"other payload", [] { throw 42; }, "Unknown panic", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PanicInfo info = describe_panic(capture(c.raise));
    EXPECT_EQ(info.message, c.message);
    if (c.own_location) {
      auto colon = info.location.rfind(':');
      EXPECT_NE(info.location.find("panic_test.cpp:"), std::string::npos) << info.location;
      EXPECT_GT(std::atoi(info.location.c_str() + colon + 1), 0) << info.location;
    } else {
      EXPECT_EQ(info.location, "unknown:0");
    }
    EXPECT_FALSE(info.stack_trace.empty());
  }
}

TEST(Panic, HookWritesTheFourPiecesToStandardError) {
  testing::internal::CaptureStderr();
  node_panic_hook(PanicInfo{"the message", "file.cpp:12", "   0: frame"});
  std::string written = testing::internal::GetCapturedStderr();
  // A log record may follow when logging is up and writes to standard error.
  EXPECT_EQ(written.rfind("\n?? CRITICAL ERROR: NODE PANIC DETECTED ??\n"
                          "Message: the message\n"
                          "Location: file.cpp:12\n"
                          "Stack Trace:\n"
                          "   0: frame\n",
                          0),
            0u)
      << written;
}

TEST(Panic, StackTraceNamesTheCallers) {
  // Functions with internal linkage (like this test body) show as binary+offset; exported ones
  // by name.
  std::string trace = capture_stack_trace();
  EXPECT_EQ(trace.rfind("   0: ", 0), 0u) << trace;
  EXPECT_NE(trace.find("testing::Test::Run()"), std::string::npos) << trace;
}

TEST(PanicDeathTest, UncaughtExceptionOnAForeignThreadIsReportedAndEndsWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        install_panic_hook();
        std::thread([] { throw std::runtime_error("escaped the thread"); }).join();
        std::_Exit(0);
      },
      testing::ExitedWithCode(kPanicExitStatus), "Message: escaped the thread\nLocation: unknown:0\nStack Trace:\n");
}

int count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// Reports one panic before and one after logging is set up, then prints how often each report
// reached standard output or error.
[[noreturn]] void report_before_and_after_logging() {
  const PanicInfo info{"logged panic", "here.cpp:1", "   0: frame"};
  auto report = [&] {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    node_panic_hook(info);
    std::fflush(nullptr);
    return testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  };
  std::string before = report();
  util::log::init_logging_once();
  std::string after = report();
  std::fprintf(stderr, "before=%d after=%d\n", count(before, "Message: logged panic"),
               count(after, "Message: logged panic"));
  std::_Exit(0);
}

TEST(PanicDeathTest, ReportIsAlsoLoggedOnceLoggingIsUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(report_before_and_after_logging(), testing::ExitedWithCode(0), "before=1 after=2");
}

}  // namespace
}  // namespace velta::runtime
