#include "startup/node_main.hpp"
#include "startup/runtime_main.hpp"

int main(int argc, char** argv) {
  return velta::startup::runtime_main([argc, argv] { return velta::startup::node_main_body(argc, argv); });
}
