#include "vornic/slot_broadcast.hpp"

#include "metrics/metrics.hpp"
#include "node/node_id.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "vornic/engine/bft_status.hpp"

namespace velta::vornic {

SlotBroadcastDeps process_slot_broadcast_deps() { return {}; }

std::uint64_t cap_finalized_slot(std::uint64_t finalized, std::uint64_t tip_slot, std::uint64_t height) {
  if (height >= kSlotBroadcastShortChainHeight) return finalized;
  if (tip_slot != 0 && finalized > tip_slot && finalized - tip_slot > kSlotBroadcastAllowedLead) {
    VLOG_WARN(kEngineLogTarget, "[SLOT BROADCAST CAP] Capping finalized_slot from {} to local_tip_slot {} (block_height={})",
              finalized, tip_slot, height);
    return tip_slot;
  }
  if (tip_slot == 0 && finalized > kSlotBroadcastAllowedLead) {
    VLOG_WARN(kEngineLogTarget, "[SLOT BROADCAST CAP] Capping finalized_slot from {} to 0 (empty local chain)", finalized);
    return 0;
  }
  return finalized;
}

runtime::Task<void> cap_broadcast_finalized_slot(std::uint64_t slot, EngineHandle engine, SlotBroadcastDeps deps) {
  std::uint64_t finalized = 0;
  {
    auto guard = co_await engine->read();
    finalized = co_await bft_finalized_slot(const_cast<VornicBft&>(*guard));
  }
  const std::uint64_t cached_height = metrics::metric_cells().cached_block_height.load();
  auto chain = deps.chain ? deps.chain() : blockchain::global_blockchain_state();
  std::optional<runtime::ReadGuard<blockchain::Blockchain>> state;
  if (chain) state = chain->try_read();
  if (state) {
    const blockchain::Blockchain& c = **state;
    const std::uint64_t tip_slot = c.chain.empty() ? 0 : c.chain.back().slot;
    const std::uint64_t height = cached_height != 0 ? cached_height : c.highest_index;
    state.reset();
    finalized = cap_finalized_slot(finalized, tip_slot, height);
  } else if (cached_height < kSlotBroadcastShortChainHeight && finalized > kSlotBroadcastAllowedLead) {
    VLOG_DEBUG(kEngineLogTarget,
               "[SLOT BROADCAST CAP] Skipping cap: chain state lock unavailable; finalized_slot={} cached_height={}",
               finalized, cached_height);
  }
  std::string hash;
  {
    auto guard = co_await engine->read();
    hash = (co_await bft_finalized_hash(const_cast<VornicBft&>(*guard), finalized)).value_or(std::string());
  }
  if (!deps.broadcast) co_return;
  network::gossip::SlotBroadcast payload{slot, finalized, std::move(hash), util::unix_seconds()};
  auto message = network::new_gossip_message(deps.node_id ? deps.node_id() : node::get_node_id(), std::move(payload));
  auto sent = co_await deps.broadcast(std::move(message));
  if (!sent) VLOG_DEBUG(kEngineLogTarget, "[SLOT BROADCAST] Failed to broadcast slot {}: {}", slot, sent.error());
}

}  // namespace velta::vornic
