#pragma once
// The diagnostic transaction processor's reach into the running node.
#include "startup/tasks/tx_processor.hpp"

namespace velta::startup {

struct StartupContext;

// The chain state, the validator snapshot's leader rule with the node's identity key, the
// fabric and the account store of `ctx`.
TxProcessorServices node_tx_processor_services(const StartupContext& ctx);

}  // namespace velta::startup
