#include "network/validator_refresh_tasks.hpp"

#include "network/peer_manager.hpp"
#include "util/log.hpp"

namespace velta::network {
namespace {

runtime::Task<void> refresh_and_log(std::shared_ptr<PeerValidatorDirectory> directory, const char* after) {
  auto refreshing = directory->refresh();
  const Status done = co_await std::move(refreshing);
  if (done) {
    VLOG_INFO(kPeerManagerLogTarget, "🔄 Validator set refreshed after {}", after);
  } else {
    VLOG_WARN(kPeerManagerLogTarget, "⚠️ Validator set refresh after {} failed: {}", after, done.error());
  }
}

}  // namespace

runtime::Task<void> hello_refresh_task(std::shared_ptr<PeerValidatorDirectory> directory) {
  co_await refresh_and_log(std::move(directory), "Hello");
}

runtime::Task<void> quic_update_refresh_task(std::shared_ptr<PeerValidatorDirectory> directory) {
  co_await refresh_and_log(std::move(directory), "QUIC update");
}

}  // namespace velta::network
