#include <optional>

#include "startup/node_main.hpp"
#include "startup/runtime_main.hpp"

int main(int argc, char** argv) {
  std::optional<velta::node::CliOpts> opts;
  return velta::startup::runtime_main(
      [&] { return velta::startup::node_main_body(std::move(*opts)); },
      [&]() -> velta::Status {
        auto prepared = velta::startup::prepare_process(argc, argv);
        if (!prepared) return velta::Err(std::move(prepared).error());
        opts = std::move(*prepared);
        return {};
      });
}
