#include "startup/node_main.hpp"

#include <cstdio>
#include <cstdlib>

#include "runtime/runtime.hpp"
#include "node/cli.hpp"
#include "util/log.hpp"

namespace velta::startup {
namespace {

// Ends the process the way a command-line parser does, without running the rest of start-up.
[[noreturn]] void exit_after_command_line(const node::CliExit& exit) {
  std::fputs(exit.text.c_str(), exit.to_stderr ? stderr : stdout);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(exit.exit_code);
}

}  // namespace

runtime::Task<Status> node_main_body(int argc, const char* const* argv) {
  util::log::init_logging_once();
  auto parsed = node::parse_command_line(argc, argv);
  if (!parsed) exit_after_command_line(parsed.error());
  const node::CliOpts& opts = *parsed;
  VLOG_INFO(runtime::kLogTarget,
            "[STARTUP] Command line read (config={}, node_type={}); the start-up stages are not assembled yet, "
            "stopping here",
            opts.config.value_or("<none>"), opts.node_type.value_or("<none>"));
  co_return Status{};
}

}  // namespace velta::startup
