#include <cstdio>
#include <cstdlib>
#include <optional>

#include "util/log.hpp"

#include "startup/node_main.hpp"
#include "startup/runtime_main.hpp"

int main(int argc, char** argv) {
  std::optional<velta::startup::PreparedProcess> prepared;
  const int status = velta::startup::runtime_main(
      [&] { return velta::startup::node_main_body(std::move(*prepared)); },
      [&]() -> velta::Status {
        auto result = velta::startup::prepare_process(argc, argv);
        if (!result) return velta::Err(std::move(result).error());
        prepared = std::move(*result);
        return {};
      });
  // State is on disk by now. Process-wide services (database handle, write actor thread,
  // caches) are not torn down one by one: static destruction would race their threads.
  velta::util::log::flush();
  std::fflush(nullptr);
  std::_Exit(status);
}
