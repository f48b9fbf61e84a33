#pragma once
// The slot broadcast started every fifth slot: tells peers this node's current slot, its
// finalized slot and the hash finalized there. While the local chain is short (height below
// 100) a finalized slot more than 2000 slots above the chain tip is capped to the tip.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "blockchain/state/chain_state.hpp"
#include "network/gossip_message.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"
#include "vornic/engine/bft_engine.hpp"

namespace velta::vornic {

inline constexpr std::uint64_t kSlotBroadcastShortChainHeight = 100;
inline constexpr std::uint64_t kSlotBroadcastAllowedLead = 2000;

struct SlotBroadcastDeps {
  // Hands the message to the gossip network. Empty: no gossip network, nothing is sent.
  std::function<runtime::Task<Status>(network::GossipMessage)> broadcast;
  // This node's id; empty: node::get_node_id.
  std::function<std::string()> node_id;
  // The chain state; empty: GLOBAL_BLOCKCHAIN_STATE.
  std::function<std::shared_ptr<blockchain::ChainLock>()> chain;
};
// The process-wide senders. STAND-IN: no gossip broadcast exists yet, so nothing is sent.
SlotBroadcastDeps process_slot_broadcast_deps();

// The finalized slot to announce for a chain of `height` blocks whose tip is at `tip_slot`
// (0: empty chain); logs the cap when it applies.
std::uint64_t cap_finalized_slot(std::uint64_t finalized, std::uint64_t tip_slot, std::uint64_t height);

runtime::Task<void> cap_broadcast_finalized_slot(std::uint64_t slot, EngineHandle engine, SlotBroadcastDeps deps);

}  // namespace velta::vornic
