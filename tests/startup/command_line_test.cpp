#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "env_guard.hpp"
#include "startup/command_line.hpp"

namespace velta::startup {
namespace {

struct Run {
  std::variant<CliOpts, CliExit> result;
  const CliOpts* opts() const { return std::get_if<CliOpts>(&result); }
  const CliExit* exit() const { return std::get_if<CliExit>(&result); }
};

Run parse(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) {
  test::EnvGuard guard;
  for (const char* name : {"CONFIG", "MINE_ON_BOOT", "ENABLE_STAKING", "NODE_TYPE"}) {
    auto it = env.find(name);
    guard.set(name, it == env.end() ? std::nullopt : std::optional<std::string>(it->second));
  }
  args.insert(args.begin(), "velta-node");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  return Run{parse_command_line(static_cast<int>(argv.size()), argv.data())};
}

TEST(CommandLine, DefaultsWithoutArgumentsOrEnvironment) {
  auto run = parse({});
  ASSERT_NE(run.opts(), nullptr);
  EXPECT_EQ(run.opts()->config, std::nullopt);
  EXPECT_EQ(run.opts()->node_type, std::nullopt);
  EXPECT_FALSE(run.opts()->mine_on_boot);
  EXPECT_FALSE(run.opts()->enable_staking);
}

TEST(CommandLine, ValuesFromTheCommandLineWinOverTheEnvironment) {
  auto run = parse({"--config", "/cli.json", "--node-type", "validator"}, {{"CONFIG", "/env.json"}, {"NODE_TYPE", "rpc"}});
  ASSERT_NE(run.opts(), nullptr);
  EXPECT_EQ(run.opts()->config, std::optional<std::string>("/cli.json"));
  EXPECT_EQ(run.opts()->node_type, std::optional<std::string>("validator"));

  auto from_env = parse({}, {{"CONFIG", "/env.json"}, {"NODE_TYPE", "rpc"}});
  ASSERT_NE(from_env.opts(), nullptr);
  EXPECT_EQ(from_env.opts()->config, std::optional<std::string>("/env.json"));
  EXPECT_EQ(from_env.opts()->node_type, std::optional<std::string>("rpc"));
}

TEST(CommandLine, SwitchesTakeExactlyTrueOrFalse) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::optional<bool> mine;  // empty: usage error
  };
  const std::vector<Case> cases = {
      {{"--mine-on-boot"}, {}, true},
      {{"--mine-on-boot", "true"}, {}, true},
      {{"--mine-on-boot=false"}, {}, false},
      {{"--mine-on-boot", "1"}, {}, std::nullopt},
      {{"--mine-on-boot=on"}, {}, std::nullopt},
      {{}, {{"MINE_ON_BOOT", "true"}}, true},
      {{}, {{"MINE_ON_BOOT", "false"}}, false},
      {{}, {{"MINE_ON_BOOT", "1"}}, std::nullopt},
      {{}, {{"MINE_ON_BOOT", "TRUE"}}, std::nullopt},
      {{"--mine-on-boot", "false"}, {{"MINE_ON_BOOT", "1"}}, false},
  };
  for (const auto& c : cases) {
    auto run = parse(c.args, c.env);
    SCOPED_TRACE(c.args.empty() ? std::string("env ") + c.env.begin()->second : c.args.back());
    if (c.mine) {
      ASSERT_NE(run.opts(), nullptr);
      EXPECT_EQ(run.opts()->mine_on_boot, *c.mine);
    } else {
      ASSERT_NE(run.exit(), nullptr);
      EXPECT_EQ(run.exit()->status, kUsageErrorStatus);
      EXPECT_TRUE(run.exit()->to_stderr);
    }
  }
  auto staking = parse({}, {{"ENABLE_STAKING", "true"}});
  ASSERT_NE(staking.opts(), nullptr);
  EXPECT_TRUE(staking.opts()->enable_staking);
}

TEST(CommandLine, HelpVersionAndUsageErrorsEndTheProcess) {
  auto help = parse({"--help"});
  ASSERT_NE(help.exit(), nullptr);
  EXPECT_EQ(help.exit()->status, 0);
  EXPECT_FALSE(help.exit()->to_stderr);
  EXPECT_NE(help.exit()->text.find("--mine-on-boot"), std::string::npos);

  auto version = parse({"--version"});
  ASSERT_NE(version.exit(), nullptr);
  EXPECT_EQ(version.exit()->status, 0);
  EXPECT_EQ(version.exit()->text, "velta-blockchain 0.1.0\n");

  for (std::vector<std::string> bad : {std::vector<std::string>{"--unknown"}, {"--config"}, {"stray"}}) {
    auto run = parse(bad);
    ASSERT_NE(run.exit(), nullptr) << bad.front();
    EXPECT_EQ(run.exit()->status, kUsageErrorStatus);
    EXPECT_EQ(run.exit()->text.rfind("error: ", 0), 0u) << run.exit()->text;
  }
}

}  // namespace
}  // namespace velta::startup
