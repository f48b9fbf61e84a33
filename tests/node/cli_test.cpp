#include "node/cli.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "testing/scoped_env.hpp"

namespace velta::node {
namespace {

using velta::test_support::ScopedEnv;

class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"CONFIG", "MINE_ON_BOOT", "ENABLE_STAKING", "NODE_TYPE"}) env_.unset(name);
  }
  static Result<CliOpts, CliExit> parse(std::vector<const char*> args) {
    args.insert(args.begin(), "velta-node");
    return parse_command_line(static_cast<int>(args.size()), args.data());
  }
  ScopedEnv env_;
};

TEST_F(CommandLine, NothingGiven) {
  auto opts = parse({});
  ASSERT_TRUE(opts);
  EXPECT_EQ(*opts, CliOpts{});
}

TEST_F(CommandLine, OptionsAndEnvironmentFallbacks) {
  struct Case {
    const char* name;
    std::vector<const char*> args;
    std::vector<std::pair<const char*, std::optional<std::string>>> env;
    CliOpts want;
  };
  const Case cases[] = {
      {"options", {"--config", "cfg/node.json", "--node-type", "Validator"}, {},
       {"cfg/node.json", false, false, "Validator"}},
      {"equals form", {"--config=a.json", "--node-type=rpc", "--mine-on-boot", "--enable-staking"}, {},
       {"a.json", true, true, "rpc"}},
      {"env only", {}, {{"CONFIG", "/etc/velta.json"}, {"NODE_TYPE", "fullnode"}},
       {"/etc/velta.json", false, false, "fullnode"}},
      {"option wins", {"--config", "cli.json", "--node-type", "rpc"},
       {{"CONFIG", "env.json"}, {"NODE_TYPE", "validator"}}, {"cli.json", false, false, "rpc"}},
      {"empty env is unset", {}, {{"CONFIG", ""}, {"NODE_TYPE", ""}}, {}},
      {"switch env true", {}, {{"MINE_ON_BOOT", "true"}, {"ENABLE_STAKING", "true"}}, {std::nullopt, true, true, {}}},
      {"switch env false", {}, {{"MINE_ON_BOOT", "false"}, {"ENABLE_STAKING", "false"}}, {}},
      // The variable is not looked at when the switch is on the command line.
      {"switch flag wins", {"--mine-on-boot"}, {{"MINE_ON_BOOT", "1"}}, {std::nullopt, true, false, {}}},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    for (const auto& [name, value] : c.env) env.set(name, value);
    auto opts = parse(c.args);
    ASSERT_TRUE(opts) << c.name << ": " << opts.error().text;
    EXPECT_EQ(*opts, c.want) << c.name;
  }
}

TEST_F(CommandLine, UsageErrors) {
  struct Case {
    const char* name;
    std::vector<const char*> args;
    std::vector<std::pair<const char*, std::optional<std::string>>> env;
  };
  const Case cases[] = {
      {"unknown option", {"--bogus"}, {}},
      {"positional", {"extra"}, {}},
      {"missing value", {"--config"}, {}},
      {"short form", {"-c", "x"}, {}},
      {"switch value", {"--mine-on-boot=false"}, {}},
      {"switch value true", {"--enable-staking=true"}, {}},
      {"option twice", {"--config", "a", "--config", "b"}, {}},
      {"empty config path", {"--config", ""}, {}},
      {"env 1", {}, {{"MINE_ON_BOOT", "1"}}},
      {"env on", {}, {{"ENABLE_STAKING", "on"}}},
      {"env True", {}, {{"ENABLE_STAKING", "True"}}},
      {"env blank", {}, {{"MINE_ON_BOOT", " true"}}},
      {"env empty", {}, {{"MINE_ON_BOOT", ""}}},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    for (const auto& [name, value] : c.env) env.set(name, value);
    auto opts = parse(c.args);
    ASSERT_FALSE(opts) << c.name;
    EXPECT_EQ(opts.error().exit_code, 2) << c.name;
    EXPECT_TRUE(opts.error().to_stderr) << c.name;
    EXPECT_FALSE(opts.error().text.empty()) << c.name;
  }
}

TEST_F(CommandLine, HelpAndVersion) {
  auto version = parse({"--version"});
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().exit_code, 0);
  EXPECT_FALSE(version.error().to_stderr);
  EXPECT_EQ(version.error().text, "velta-blockchain 0.1.0\n");

  // The help names the executable and gives every option one line with its description.
  auto help = parse({"--help"});
  ASSERT_FALSE(help);
  EXPECT_EQ(help.error().exit_code, 0);
  const std::string& text = help.error().text;
  EXPECT_NE(text.find("Usage: velta-node "), std::string::npos) << text;
  EXPECT_EQ(text.find("velta-blockchain"), std::string::npos) << text;
  for (const char* option : {"--help", "--version", "--config", "--mine-on-boot", "--enable-staking", "--node-type"}) {
    const auto at = text.find(option);
    ASSERT_NE(at, std::string::npos) << option;
    const std::string line = text.substr(at, text.find('\n', at) - at);
    const auto gap = line.find("  ");
    EXPECT_TRUE(gap != std::string::npos && line.find_first_not_of(' ', gap) != std::string::npos)
        << "no description: " << line;
  }
}

}  // namespace
}  // namespace velta::node
