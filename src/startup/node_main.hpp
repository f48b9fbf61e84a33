#pragma once
// The node's main body and the steps that must run before any thread exists.

#include <optional>
#include <string>

#include "node/cli.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"

namespace velta::startup {

// Runs on the main thread before the runtime starts (nothing else is running yet, so the
// environment may still be written): command line (--help, --version and usage errors end
// the process here), the key passphrase taken out of the environment, log set-up, the PID
// line, the unsafe-override gate on the environment and --node-type, and the performance
// profile. A refusal of the gate is printed to standard error and returned as the error.
Result<node::CliOpts> prepare_process(int argc, const char* const* argv);

// The start-up stages that exist so far, then the wait for Ctrl+C or SIGTERM and the
// shutdown.
runtime::Task<Status> node_main_body(node::CliOpts opts);

}  // namespace velta::startup
