#include "vornic/engine/fork_reconcile.hpp"

namespace velta::vornic {

void report_missing_finalized_block(std::uint64_t, const std::string&) {}  // STAND-IN
void request_manual_repair(const std::string&) {}                          // STAND-IN

std::atomic<std::uint64_t>& finality_trigger_secs() {
  static std::atomic<std::uint64_t> stamp{0};
  return stamp;
}

std::atomic<std::uint64_t>& deferral_log_secs() {
  static std::atomic<std::uint64_t> stamp{0};
  return stamp;
}

runtime::Task<bool> reconcile_finalized_fork(std::string, VornicBft&, std::uint64_t, std::uint64_t) {
  co_return false;  // STAND-IN
}

}  // namespace velta::vornic
