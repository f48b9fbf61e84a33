#pragma once
// The node's main body, driven by runtime_main on the main thread.

#include "runtime/task.hpp"
#include "util/result.hpp"

namespace velta::startup {

// Sets up logging and reads the command line; --help, --version and usage errors end the process
// here with their status. The start-up stages that follow are not assembled yet: the body logs
// that and completes with success.
runtime::Task<Status> node_main_body(int argc, const char* const* argv);

}  // namespace velta::startup
