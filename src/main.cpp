#include "util/log.hpp"

int main() {
  velta::util::log::init_logging_once();
  VLOG_INFO("velta_blockchain", "velta-node starting");
  return 0;
}
