#include "vornic/engine/ghost_repair.hpp"

#include <fmt/format.h>

#include "blockchain/state/chain_state.hpp"
#include "security/recovery_mode.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "vornic/engine/finalization_pass.hpp"
#include "vornic/engine/quorum.hpp"

namespace velta::vornic {

namespace {
constexpr std::string_view kGhostEscalationAction = "vornic.ghost_escalation";
}  // namespace

std::atomic<std::uint64_t>& last_ghost_http_repair_ms() {
  static std::atomic<std::uint64_t> ms{0};
  return ms;
}

std::uint64_t ghost_local_tip_slot() {
  auto chain = blockchain::global_blockchain_state();
  if (!chain) return 0;
  auto guard = chain->try_read();
  if (!guard || (*guard)->chain.empty()) return 0;
  return (*guard)->chain.back().slot;
}

runtime::Task<void> handle_ghost_block(VornicBft& engine, std::uint64_t slot, const std::string& target_hash,
                                       std::uint64_t best_stake, std::uint64_t total, std::uint64_t current_slot,
                                       bool stuck, const GhostRepairServices& services) {
  const auto short_hash = hash_prefix(target_hash, 8);
  const std::uint64_t tip = ghost_local_tip_slot();
  const std::uint64_t reach = tip > UINT64_MAX - GHOST_FAR_BEHIND_SLOTS ? UINT64_MAX : tip + GHOST_FAR_BEHIND_SLOTS;
  const bool far_behind = current_slot > reach;
  auto& stuck_rounds = finalize_stuck_rounds();

  if (stuck && far_behind) {
    VLOG_DEBUG(kEngineLogTarget,
               "[GHOST ESCALATION] Suppressed — node far behind (slot={}, current_slot={}, local_tip_slot={})", slot,
               current_slot, tip);
    stuck_rounds.store(0);
    co_return;
  }
  if (stuck) {
    const std::uint64_t rounds = stuck_rounds.load();
    const std::string detail = fmt::format("slot={} bh={}", slot, short_hash);
    const bool recovery = services.recovery_mode ? services.recovery_mode() : security::is_recovery_mode();
    if (recovery) {
      security::recovery_mode_allow(kGhostEscalationAction, detail);
      VLOG_WARN(kEngineLogTarget,
                "[GHOST ESCALATION] Slot {} block {} missing after {} stuck rounds — FORCE-SKIPPING to unblock "
                "finalization",
                slot, short_hash, rounds);
      auto advance = services.advance ? services.advance(engine, slot, target_hash, false)
                                      : advance_bft_finalized_slot(engine, slot, target_hash, false);
      const bool accepted = co_await std::move(advance);
      if (accepted) {
        raise_global_finalized_slot(slot);
      } else {
        VLOG_WARN(kEngineLogTarget,
                  "[GHOST ESCALATION] Refusing to publish slot {} hash {} because canonical materialization failed",
                  slot, short_hash);
      }
    } else {
      security::recovery_mode_refuse(kGhostEscalationAction, detail);
      request_quorum_snapshot_fast_forward(slot, target_hash, best_stake, total);
      VLOG_WARN(kEngineLogTarget,
                "[GHOST ESCALATION] Slot {} block {} unreachable after {} stuck rounds — requested quorum snapshot "
                "fast-forward instead of freezing",
                slot, short_hash, rounds);
    }
    stuck_rounds.store(0);
    co_return;
  }
  if (far_behind) {
    VLOG_DEBUG(kEngineLogTarget, "GHOST SKIP: Slot {} block {} — suppressing repair (node far behind)", slot,
               short_hash);
    co_return;
  }

  VLOG_WARN(kEngineLogTarget, "GHOST SKIP: Slot {} block {} not found locally — requesting repair, will retry next tick",
            slot, short_hash);
  const std::uint64_t now_ms = util::unix_millis();
  auto& last_ms = last_ghost_http_repair_ms();
  const std::uint64_t last = last_ms.load();
  const std::uint64_t since = now_ms > last ? now_ms - last : 0;
  if (since >= GHOST_HTTP_REPAIR_SPACING_MS) {
    last_ms.store(now_ms);
    auto peers = sync_http_extra_peers();
    if (!peers.empty()) {
      auto fetch = services.fetch_body ? services.fetch_body(peers, target_hash)
                                       : fetch_block_body_by_hash(peers, target_hash);
      std::optional<blockchain::Block> fetched = co_await std::move(fetch);
      if (fetched) {
        auto import = services.import_chain
                          ? services.import_chain(engine, std::move(*fetched), peers, GHOST_IMPORT_MAX_DEPTH)
                          : import_proposal_chain(engine, std::move(*fetched), peers, GHOST_IMPORT_MAX_DEPTH);
        const ProposalChainImport imported = co_await std::move(import);
        if (imported.imported > 0) {
          VLOG_WARN(kEngineLogTarget,
                    "[GHOST REPAIR] Pulled missing finalized block {} for slot {} over HTTP (imported={}, "
                    "connected={}); will finalize next tick",
                    short_hash, slot, imported.imported, imported.connected);
        }
      }
    }
  }
  if (services.request_via_gossip) {
    services.request_via_gossip(engine, target_hash);
  } else {
    request_block_via_gossip(engine, target_hash);
  }
}

}  // namespace velta::vornic
