#include "node/cli.hpp"

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <fmt/format.h>
#include <string_view>

#include "node/env_switches.hpp"

namespace velta::node {
namespace {

constexpr int kUsageExitCode = 2;

CliExit usage_error(std::string_view message) {
  return CliExit{kUsageExitCode, true,
                 fmt::format("error: {}\n\nFor more information, try '--help'.\n", message)};
}

// A text variable's value; empty counts as unset.
std::optional<std::string> env_value(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || *raw == '\0') return std::nullopt;
  return std::string(raw);
}

// Switch fallback: unset gives false; any value but "true" or "false" is a usage error.
Result<bool, CliExit> env_switch(const char* name, const char* option) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return false;
  if (auto value = parse_strict_bool_text(raw)) return *value;
  return Err(usage_error(fmt::format("invalid value '{}' for '--{}' (from environment variable {}): expected "
                                     "'true' or 'false'",
                                     raw, option, name)));
}

}  // namespace

Result<CliOpts, CliExit> parse_command_line(int argc, const char* const* argv) {
  CLI::App app{"VELTA blockchain node", kExecutableName};
  app.set_version_flag("-V,--version", fmt::format("{} {}", kProgramName, kProgramVersion),
                       "Print the program name and version and exit");
  app.set_help_flag("-h,--help", "Print this help and exit");

  std::string config;
  std::string node_type;
  auto* config_opt =
      app.add_option("--config", config, "JSON configuration file; written with defaults when missing [env: CONFIG]")
          ->type_name("PATH");
  auto* node_type_opt =
      app.add_option("--node-type", node_type, "Role of the node: validator, fullnode, rpc, ... [env: NODE_TYPE]")
          ->type_name("ROLE");
  auto* mine_opt = app.add_flag("--mine-on-boot")->description("Accepted, not acted upon yet [env: MINE_ON_BOOT=true|false]");
  auto* staking_opt =
      app.add_flag("--enable-staking")->description("Accepted, not acted upon yet [env: ENABLE_STAKING=true|false]");

  // A switch takes no value: "--mine-on-boot=true" is as wrong as "--mine-on-boot=1".
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") break;
    for (std::string_view sw : {"--mine-on-boot=", "--enable-staking="}) {
      if (arg.starts_with(sw)) {
        return Err(usage_error(fmt::format("unexpected value '{}' for '{}'; the switch takes no value",
                                           arg.substr(sw.size()), sw.substr(0, sw.size() - 1))));
      }
    }
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    return Err(CliExit{0, false, app.help()});
  } catch (const CLI::CallForVersion& e) {
    return Err(CliExit{0, false, std::string(e.what()) + "\n"});
  } catch (const CLI::ParseError& e) {
    return Err(usage_error(e.what()));
  }

  if (config_opt->count() > 0 && config.empty()) {
    return Err(usage_error("invalid value '' for '--config <PATH>': the path is empty"));
  }

  CliOpts opts;
  opts.config = config_opt->count() > 0 ? std::optional<std::string>(config) : env_value("CONFIG");
  opts.node_type = node_type_opt->count() > 0 ? std::optional<std::string>(node_type) : env_value("NODE_TYPE");
  if (mine_opt->count() > 0) {
    opts.mine_on_boot = true;
  } else {
    auto value = env_switch("MINE_ON_BOOT", "mine-on-boot");
    if (!value) return Err(std::move(value).error());
    opts.mine_on_boot = *value;
  }
  if (staking_opt->count() > 0) {
    opts.enable_staking = true;
  } else {
    auto value = env_switch("ENABLE_STAKING", "enable-staking");
    if (!value) return Err(std::move(value).error());
    opts.enable_staking = *value;
  }
  return opts;
}

}  // namespace velta::node
