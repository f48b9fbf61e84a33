#pragma once
// The background refreshes of the validator set that a Hello or a new QUIC connection starts:
// one refresh each, its outcome logged.

#include <memory>

#include "network/peer_registry_hooks.hpp"
#include "runtime/task.hpp"

namespace velta::network {

runtime::Task<void> hello_refresh_task(std::shared_ptr<PeerValidatorDirectory> directory);
runtime::Task<void> quic_update_refresh_task(std::shared_ptr<PeerValidatorDirectory> directory);

}  // namespace velta::network
