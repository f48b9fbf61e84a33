#include "startup/command_line.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "util/env.hpp"

namespace velta::startup {
namespace {

constexpr const char* kProgramName = "velta-blockchain";
constexpr const char* kVersion = "0.1.0";

CliExit usage_error(const std::string& message) {
  return CliExit{kUsageErrorStatus,
                 fmt::format("error: {}\n\nUsage: {} [OPTIONS]\n\nFor more information, try '--help'.\n", message,
                             kProgramName),
                 true};
}

// A switch from its option (given with or without a value) or else its environment variable.
std::variant<bool, CliExit> read_switch(const CLI::Option* option, const std::string& value, const char* env_name) {
  auto decide = [](const std::string& text) -> std::optional<bool> {
    if (text == "true") return true;
    if (text == "false") return false;
    return std::nullopt;
  };
  if (option->count() > 0) {
    if (value.empty()) return true;
    if (auto v = decide(value)) return *v;
    return usage_error(fmt::format("invalid value '{}' for '{}': expected 'true' or 'false'", value, option->get_name()));
  }
  if (auto text = util::env_text(env_name)) {
    if (auto v = decide(*text)) return *v;
    return usage_error(fmt::format("invalid value '{}' in {} for '{}': expected 'true' or 'false'", *text, env_name,
                                   option->get_name()));
  }
  return false;
}

}  // namespace

std::variant<CliOpts, CliExit> parse_command_line(int argc, const char* const* argv) {
  CLI::App app{"", kProgramName};
  app.set_version_flag("-V,--version", fmt::format("{} {}", kProgramName, kVersion));

  std::string config;
  std::string node_type;
  std::string mine_on_boot;
  std::string enable_staking;
  auto* config_opt = app.add_option("--config", config)->envname("CONFIG")->type_name("<PATH>");
  auto* mine_opt = app.add_option("--mine-on-boot", mine_on_boot)->expected(0, 1)->type_name("[true|false]");
  auto* staking_opt = app.add_option("--enable-staking", enable_staking)->expected(0, 1)->type_name("[true|false]");
  auto* node_type_opt = app.add_option("--node-type", node_type)->envname("NODE_TYPE")->type_name("<ROLE>");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    return CliExit{0, app.help(), false};
  } catch (const CLI::CallForAllHelp&) {
    return CliExit{0, app.help(), false};
  } catch (const CLI::CallForVersion& e) {
    return CliExit{0, fmt::format("{}\n", e.what()), false};
  } catch (const CLI::ParseError& e) {
    return usage_error(e.what());
  }

  CliOpts opts;
  if (config_opt->count() > 0 || !config.empty()) opts.config = config;
  if (node_type_opt->count() > 0 || !node_type.empty()) opts.node_type = node_type;
  auto mine = read_switch(mine_opt, mine_on_boot, "MINE_ON_BOOT");
  if (auto* exit = std::get_if<CliExit>(&mine)) return *exit;
  opts.mine_on_boot = std::get<bool>(mine);
  auto staking = read_switch(staking_opt, enable_staking, "ENABLE_STAKING");
  if (auto* exit = std::get_if<CliExit>(&staking)) return *exit;
  opts.enable_staking = std::get<bool>(staking);
  return opts;
}

}  // namespace velta::startup
