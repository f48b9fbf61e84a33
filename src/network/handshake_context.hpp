#pragma once
// The handshake context of the running node (what handshake.hpp asks of the rest of the node):
// this node's genesis hash, slot-zero time, slot length and consensus fingerprint read now, the
// validator allowlist over the static validator set, stakes and validator-set broadcasts from
// the validator-set manager. Built per handshake; cheap after the first call.
#include <functional>
#include <memory>

#include "network/handshake.hpp"
#include "runtime/task.hpp"
#include "validator/directory.hpp"

namespace velta::network {

// `spawn` starts the tasks the handshake does not wait for (the caller's task group owns them).
std::shared_ptr<const HandshakeContext> node_handshake_context(std::function<void(runtime::Task<void>)> spawn);

using ValidatorSetBroadcast = std::function<runtime::Task<void>(validator::ValidatorSet)>;

// After a client handshake: with a manager, awaits a copy of its set and spawns its broadcast,
// whatever the set's size.
runtime::Task<void> spawn_client_validator_broadcast(std::shared_ptr<validator::ValidatorSetManager> manager,
                                                     std::function<void(runtime::Task<void>)> spawn,
                                                     ValidatorSetBroadcast broadcast);
// In the server's follow-up: with a manager, broadcasts a copy of its set (awaited) unless it is
// empty, which is logged instead.
runtime::Task<void> server_validator_broadcast(std::shared_ptr<validator::ValidatorSetManager> manager,
                                               ValidatorSetBroadcast broadcast);

// STAND-IN until the reachability subsystem exists: does nothing.
runtime::Task<void> run_reachability_probe();

}  // namespace velta::network
