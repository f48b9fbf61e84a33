#include "vornic/engine/fork_reconcile.hpp"

#include <fmt/format.h>

#include "util/clock.hpp"
#include "util/log.hpp"
#include "vornic/engine/finalized_block_fetch.hpp"

namespace velta::vornic {
namespace {

void reconcile_send(AutoHealEvent event) {
  const AutoHealSender* sender = AUTO_HEAL_TX.get();
  if (sender == nullptr || !*sender) return;
  (void)(*sender)->try_send(std::move(event));
}

// Moves `stamp` to `now` when at least `spacing` seconds have passed (a clock behind the stamp
// counts as none); a lost race skips.
bool reconcile_claim_stamp(std::atomic<std::uint64_t>& stamp, std::uint64_t now, std::uint64_t spacing) {
  std::uint64_t seen = stamp.load();
  const std::uint64_t elapsed = now > seen ? now - seen : 0;
  if (elapsed < spacing) return false;
  return stamp.compare_exchange_strong(seen, now);
}

}  // namespace

void report_missing_finalized_block(std::uint64_t slot, const std::string& hash) {
  reconcile_send(MissingFinalizedBlock{hash, slot});
}

void request_manual_repair(const std::string& reason) { reconcile_send(ManualRepair{reason}); }

std::atomic<std::uint64_t>& finality_trigger_secs() {
  static std::atomic<std::uint64_t> stamp{0};
  return stamp;
}

std::atomic<std::uint64_t>& deferral_log_secs() {
  static std::atomic<std::uint64_t> stamp{0};
  return stamp;
}

runtime::Task<bool> reconcile_finalized_fork(std::string hash, VornicBft& engine, std::uint64_t slot,
                                             std::uint64_t local_tip) {
  std::uint64_t finalized = 0;
  {
    auto guard = co_await engine.finalized_slot.read();
    finalized = *guard;
  }
  std::size_t pending = 0;
  bool is_new = false;
  if (slot > finalized) {
    auto deferred = co_await engine.deferred_finalized_slots.write();
    auto [it, inserted] = deferred->try_emplace(slot, hash);
    is_new = inserted || it->second != hash;
    it->second = hash;
    if (deferred->size() > DEFERRED_FINALIZED_MAX_ENTRIES) {
      const std::uint64_t cut = slot > DEFERRED_FINALIZED_MAX_ENTRIES ? slot - DEFERRED_FINALIZED_MAX_ENTRIES : 0;
      deferred->erase(deferred->begin(), deferred->lower_bound(cut));
      // Peers choose these pairs: a run of far-ahead slots must not grow the map either.
      while (deferred->size() > DEFERRED_FINALIZED_MAX_ENTRIES) deferred->erase(std::prev(deferred->end()));
    }
    pending = deferred->size();
  }
  const std::uint64_t gap = slot > local_tip ? slot - local_tip : 0;
  if (is_new) {
    const std::uint64_t now = util::unix_seconds();
    if (slot <= local_tip) {
      if (reconcile_claim_stamp(finality_trigger_secs(), now, FINALITY_TRIGGER_SPACING_SECS)) {
        VLOG_WARN(kEngineLogTarget,
                  "[FINALIZE→BFT] Finalized slot {} hash {} not on local canonical chain (tip={}, gap=0) — conflicting "
                  "fork; triggering reconciliation.",
                  slot, hash_prefix(hash, 8), local_tip);
        report_missing_finalized_block(slot, hash);
        request_manual_repair(fmt::format("finalize_bft_fork_reconcile_slot_{}", slot));
      }
    } else if (gap > TARGETED_REPAIR_WINDOW_SLOTS) {
      if (reconcile_claim_stamp(finality_trigger_secs(), now, FINALITY_TRIGGER_SPACING_SECS)) {
        VLOG_WARN(kEngineLogTarget,
                  "[FINALIZE→BFT] Gap={} exceeds targeted-repair window. Triggering rate-limited automatic catch-up.", gap);
        request_manual_repair(fmt::format("finalize_bft_catchup_gap_{}", gap));
      }
    } else {
      report_missing_finalized_block(slot, hash);
      spawn_targeted_fetch(engine, slot);
    }
  }
  if (reconcile_claim_stamp(deferral_log_secs(), util::unix_seconds(), DEFERRAL_LOG_SPACING_SECS)) {
    VLOG_WARN(kEngineLogTarget,
              "[FINALIZE→BFT] Deferred finalized slot {} hash {} until local canonical tip catches up (local_tip={}, "
              "gap={}, pending={})",
              slot, hash_prefix(hash, 8), local_tip, gap, pending);
  }
  co_return false;
}

}  // namespace velta::vornic
