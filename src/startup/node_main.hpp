#pragma once
// The node's main body and the steps that must run before any thread exists.

#include <filesystem>
#include <optional>
#include <string>

#include "node/cli.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"

namespace velta::startup {

struct PreparedProcess {
  node::CliOpts options;
  std::optional<std::string> config_path;  // absolute when it could be resolved
};

// Runs on the main thread before the runtime starts (nothing else is running yet, so the
// environment may still be written): the key passphrase taken out of the environment, log
// set-up, the PID line, the unsafe-override gate on the environment and its report, the
// performance profile, the configured minimum validator stake as the staking rules' source,
// the start-up settings line, the throttle self-test, then the command line (--help,
// --version and usage errors end the process here), and the configuration path and working
// directory (CONFIG_PATH exported). A refusal of
// the gate is printed to standard error and returned as the error.
Result<PreparedProcess> prepare_process(int argc, const char* const* argv);

// The workspace root of an absolute configuration path: the directory two levels above the
// file, or the one above it when that is the root.
std::filesystem::path workspace_root_for_config(const std::filesystem::path& absolute_config);

// CONFIG_PATH set to `config` as given, then to its canonical form when it resolves, and the
// working directory moved to its workspace root (VALIDATOR_KEY_DIR is set once the
// configuration names the data directory: "{data_dir}/keys"). Returns the configuration path (absolute when it resolved); an
// error only when the working directory cannot be read.
Result<std::optional<std::string>> settle_workspace(const std::optional<std::string>& config);

// The start-up stages that exist so far, then the wait for Ctrl+C or SIGTERM and the
// shutdown.
runtime::Task<Status> node_main_body(PreparedProcess prepared);

}  // namespace velta::startup
