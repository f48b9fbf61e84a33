#include "testing/scoped_env.hpp"
#include "util/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace velta::util::log {
namespace {

// Installs an output whose lines are kept here; a silent one is installed afterwards.
class CapturedLog {
 public:
  explicit CapturedLog(std::string_view filter, bool color = false) {
    reinit_logging_for_testing(
        OutputOptions{LogFilter::from_value(std::string(filter)), color,
                      [this](const Record& r) { lines.emplace_back(r.line); }});
  }
  ~CapturedLog() {
    reinit_logging_for_testing(OutputOptions{LogFilter::from_value("off"), false, [](const Record&) {}});
  }
  std::vector<std::string> lines;
};

TEST(LogFilter, DecidesPerTargetAndLevel) {
  struct Case {
    std::optional<std::string> value;
    Level level;
    std::string_view target;
    bool expected;
  };
  const Case cases[] = {
      // Unset: info and above.
      {std::nullopt, Level::info, "velta", true},
      {std::nullopt, Level::error, "velta", true},
      {std::nullopt, Level::debug, "velta", false},
      // A level alone, any letter case.
      {"debug", Level::debug, "velta", true},
      {"debug", Level::trace, "velta", false},
      {"DeBuG", Level::debug, "velta", true},
      // One bad item drops the whole value.
      {"debug,velta=verbose", Level::debug, "velta", false},
      {"debug,velta=verbose", Level::info, "velta", true},
      {"warn,loud", Level::info, "velta", true},
      {"=debug", Level::debug, "velta", false},
      {"velta=", Level::info, "velta", true},
      {"", Level::info, "velta", true},
      {"", Level::debug, "velta", false},
      // Target directives: prefix match, the longest wins; unmatched targets are off.
      {"velta_blockchain::network=debug", Level::debug, "velta_blockchain::network::udp", true},
      {"velta_blockchain::network=debug", Level::trace, "velta_blockchain::network", false},
      {"velta_blockchain::network=debug", Level::error, "velta_blockchain", false},
      {"error,velta=warn,velta_blockchain=trace,velta_blockchain::network=off", Level::error,
       "velta_blockchain::network", false},
      {"error,velta=warn,velta_blockchain=trace,velta_blockchain::network=off", Level::trace,
       "velta_blockchain::sync", true},
      {"error,velta=warn,velta_blockchain=trace,velta_blockchain::network=off", Level::warn,
       "velta_x", true},
      {"error,velta=warn,velta_blockchain=trace,velta_blockchain::network=off", Level::info,
       "velta_x", false},
      {"error,velta=warn,velta_blockchain=trace,velta_blockchain::network=off", Level::warn, "other",
       false},
      // Blanks around items; a later directive for the same target wins.
      {" info , velta = Debug ", Level::debug, "velta", true},
      {"velta=debug,velta=error", Level::warn, "velta", false},
  };
  for (const auto& c : cases) {
    const LogFilter filter = LogFilter::from_value(c.value);
    EXPECT_EQ(filter.enabled(c.level, c.target), c.expected)
        << (c.value ? *c.value : "<unset>") << " level " << int(c.level) << " target " << c.target;
  }
}

TEST(LogFilter, TextAndLowestLevel) {
  struct Case {
    std::optional<std::string> value;
    std::string_view text;
    Level lowest;
  };
  const Case cases[] = {
      {std::nullopt, "info", Level::info},       {"debug", "debug", Level::debug},
      {"info,x=bad", "info", Level::info},       {"off", "off", Level::off},
      {"error,a=trace", "error,a=trace", Level::trace}, {"a=debug", "a=debug", Level::debug},
  };
  for (const auto& c : cases) {
    const LogFilter filter = LogFilter::from_value(c.value);
    EXPECT_EQ(filter.text(), c.text);
    EXPECT_EQ(filter.lowest_enabled(), c.lowest) << filter.text();
  }
}

TEST(LogFilter, ReadsSpdlogLevel) {
  {
    test_support::ScopedEnv level(kFilterVariable, "debug");
    EXPECT_EQ(LogFilter::from_env().text(), "debug");
  }
  test_support::ScopedEnv level(kFilterVariable, std::nullopt);
  EXPECT_EQ(LogFilter::from_env().text(), "info");
}

TEST(LogOutput, ColoursOnlyOnATerminalWithoutNoColor) {
  struct Case {
    std::optional<std::string> no_color;
    bool terminal;
    bool color;
  };
  const Case cases[] = {{std::nullopt, true, true}, {"1", true, false},          {"", true, true},
                        {std::nullopt, false, false}, {"1", false, false}, {"", false, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(color_wanted(c.no_color, c.terminal), c.color)
        << (c.no_color ? *c.no_color : "<unset>") << " terminal=" << c.terminal;
  }
  // The environment's NO_COLOR and the real standard output.
  test_support::ScopedEnv no_color("NO_COLOR", std::nullopt);
  EXPECT_EQ(color_from_env(), ::isatty(STDOUT_FILENO) == 1);
  test_support::ScopedEnv set_no_color("NO_COLOR", "1");
  EXPECT_FALSE(color_from_env());
}

// A "?" or "??" in front of a log text stands for a symbol lost on the way; no log call of
// the sources starts its text with one.
TEST(LogTexts, NoneStartsWithALostSymbolMark) {
  const std::regex call(R"re(VLOG_[A-Z]+\(\s*[A-Za-z_:]+\s*,\s*"\?)re");
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(std::filesystem::path(VELTA_SOURCE_DIR) / "src")) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
    ++files;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    std::smatch found;
    const std::string body = text.str();
    EXPECT_FALSE(std::regex_search(body, found, call)) << entry.path() << ": " << found.str();
  }
  EXPECT_GT(files, 0u);
}

TEST(LogOutput, LineLayoutAndFilter) {
  CapturedLog log("info,velta_blockchain::network=debug");
  VLOG_DEBUG("velta_blockchain::network", "peer {} joined", 7);
  VLOG_DEBUG("velta_blockchain", "hidden");
  VLOG_WARN("velta", "slow {}", "disk");
  EXPECT_TRUE(level_possible(Level::debug));
  EXPECT_FALSE(level_possible(Level::trace));

  ASSERT_EQ(log.lines.size(), 3u);
  const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )";
  EXPECT_TRUE(std::regex_match(
      log.lines[0],
      std::regex(stamp + R"( INFO Log output ready with environment filter "info,velta_blockchain::network=debug"\n)")))
      << log.lines[0];
  EXPECT_TRUE(std::regex_match(log.lines[1], std::regex(stamp + "DEBUG peer 7 joined\n"))) << log.lines[1];
  EXPECT_TRUE(std::regex_match(log.lines[2], std::regex(stamp + " WARN slow disk\n"))) << log.lines[2];
}

TEST(LogOutput, ColoursWrapTheLevel) {
  CapturedLog log("info", true);
  VLOG_ERROR("velta", "boom");
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_NE(log.lines[0].find("\x1b[32m INFO\x1b[0m Log output ready"), std::string::npos) << log.lines[0];
  EXPECT_NE(log.lines[1].find("\x1b[31mERROR\x1b[0m boom\n"), std::string::npos) << log.lines[1];

  CapturedLog plain("info", false);
  VLOG_ERROR("velta", "boom");
  ASSERT_EQ(plain.lines.size(), 2u);
  EXPECT_EQ(plain.lines[1].find('\x1b'), std::string::npos);
}

// Runs in a fresh process: records before set-up are dropped, concurrent and repeated
// set-up writes one ready line, to standard output, without colour under NO_COLOR.
[[noreturn]] void first_setup_in_fresh_process() {
  char path[] = "/tmp/velta_log_test_XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) std::_Exit(10);
  ::setenv("NO_COLOR", "1", 1);  // this process ends below
  ::unsetenv(kFilterVariable);

  if (level_possible(Level::error) || is_initialized()) std::_Exit(11);
  VLOG_ERROR("velta", "before set-up");
  std::thread other(init_logging_once);
  init_logging_once();
  other.join();
  init_logging_once();
  if (!is_initialized() || level_possible(Level::debug) || !level_possible(Level::info)) std::_Exit(12);
  flush();

  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  ::unlink(path);
  const std::string out = text.str();
  std::size_t ready = 0;
  for (std::size_t at = 0; (at = out.find("Log output ready", at)) != std::string::npos; ++at) ++ready;
  if (ready != 1) std::_Exit(13);
  if (out.find("before set-up") != std::string::npos) std::_Exit(14);
  if (out.find('\x1b') != std::string::npos) std::_Exit(15);
  std::_Exit(0);
}

TEST(LogSetupDeathTest, SecondSetupWritesNoSecondLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(first_setup_in_fresh_process(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velta::util::log
