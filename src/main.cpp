#include <cstdio>
#include <cstdlib>
#include <optional>

#include "util/log.hpp"

#include "startup/node_main.hpp"
#include "startup/runtime_main.hpp"

int main(int argc, char** argv) {
  std::optional<velta::node::CliOpts> opts;
  const int status = velta::startup::runtime_main(
      [&] { return velta::startup::node_main_body(std::move(*opts)); },
      [&]() -> velta::Status {
        auto prepared = velta::startup::prepare_process(argc, argv);
        if (!prepared) return velta::Err(std::move(prepared).error());
        opts = std::move(*prepared);
        return {};
      });
  // State is on disk by now. Process-wide services (database handle, write actor thread,
  // caches) are not torn down one by one: static destruction would race their threads.
  velta::util::log::flush();
  std::fflush(nullptr);
  std::_Exit(status);
}
