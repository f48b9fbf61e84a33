// Finding the finalized block of a slot: proposals, the in-memory chain (with the canonical
// check), the main database, then peers; the stuck quarantine after 60 failed attempts; the
// account-commit gate.
#include <fmt/format.h>

#include <algorithm>

#include "account/replacement_gate.hpp"
#include "blockchain/block_hash.hpp"
#include "blockchain/block_predicates.hpp"
#include "blockchain/state/canonical_walk.hpp"
#include "blockchain/state/chain_state.hpp"
#include "blockchain/state/state_flags.hpp"
#include "blockchain/store/store_helpers.hpp"
#include "consensus/manager.hpp"
#include "runtime/blocking_pool.hpp"
#include "storage/block_lookup.hpp"
#include "storage/darid_arozer.hpp"
#include "storage/database.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "commit_pipeline/pipeline_steps.hpp"
#include "util/log.hpp"
#include "vornic/engine/bft_engine.hpp"

namespace velta::commit_pipeline {

using namespace std::chrono_literals;
using pipeline_detail::add_slots;
using pipeline_detail::short_hash;

namespace {

// A candidate is the finalized block only when its body hashes to the finalized hash: a stored
// or fetched block is otherwise matched by its `hash` text alone.
bool materialize_usable(const blockchain::Block& block, const std::string& expected_hash) {
  return block.hash == expected_hash && !blockchain::is_placeholder(block) &&
         blockchain::compute_block_hash(block) == expected_hash;
}

}  // namespace

runtime::Task<CommitPipeline::SlotEnd> CommitPipeline::commit_finalized_slot(TickState& tick, std::uint64_t slot,
                                                                            std::string expected_hash) {
  bool advanced = false;
  auto finding = find_finalized_block(tick, slot, expected_hash, advanced);
  std::optional<blockchain::Block> block = co_await std::move(finding);
  if (advanced) co_return SlotEnd::advanced;

  if (!block) {
    auto fetching = fetch_from_peers(slot, expected_hash);
    block = co_await std::move(fetching);
  }
  if (!block) {
    const std::uint32_t attempts = ++repair_attempts_[slot];
    if (attempts < kQuarantineAttempts) {
      VLOG_WARN(kCommitPipelineLogTarget,
                "⚠️ [FIX-9] Finalized slot {} block {} not found locally or from peers — waiting for repair (attempt "
                "{}/{})",
                slot, short_hash(expected_hash), attempts, kQuarantineAttempts);
      if (services_.report_missing_finalized_block) services_.report_missing_finalized_block(slot, expected_hash);
      co_return SlotEnd::end_tick;
    }
    auto quarantining = quarantine_stale_hash(slot, expected_hash, attempts);
    co_await std::move(quarantining);
    co_return SlotEnd::end_tick;
  }
  repair_attempts_.erase(slot);

  auto permit = co_await account::account_replacement_read_permit();
  if (!permit) {
    VLOG_ERROR(kCommitPipelineLogTarget, "[COMMIT PIPELINE] Refusing finalized block commit at slot {}: {}", slot,
               blockchain::kCanonicalCommitsDisabledError);
    blockchain::mark_account_state_untrusted("canonical commit attempted after an incomplete snapshot restore");
    blockchain::divergence_escape_hatch("canonical commit blocked by incomplete snapshot restore");
    co_return SlotEnd::end_tick;
  }
  Claim claim;
  claim.gate.emplace(std::move(*permit));
  auto applying = apply_finalized_block(tick, slot, std::move(*block), std::move(claim));
  co_return co_await std::move(applying);
}

runtime::Task<std::optional<blockchain::Block>> CommitPipeline::find_finalized_block(TickState& tick,
                                                                                     std::uint64_t slot,
                                                                                     const std::string& expected_hash,
                                                                                     bool& advanced) {
  std::optional<blockchain::Block> candidate;
  if (services_.proposed != nullptr) {
    auto proposed = co_await services_.proposed->try_read_for(500ms);
    if (!proposed) {
      VLOG_WARN(kCommitPipelineLogTarget, "⏰ [COMMIT PIPELINE] PROPOSED_BLOCKS lock timeout for slot {}", slot);
    } else if (auto it = (*proposed)->find(slot); it != (*proposed)->end()) {
      auto match = std::find_if(it->second.begin(), it->second.end(),
                                [&](const blockchain::Block& b) { return b.hash == expected_hash; });
      if (match != it->second.end()) candidate = *match;
    }
  }

  if (!candidate) {
    std::vector<blockchain::Block> snapshot;
    {
      auto chain = co_await services_.chain->read();
      snapshot = blockchain::chain_lineage_copy(*chain);
    }
    auto in_chain = std::find_if(snapshot.begin(), snapshot.end(), [&](const blockchain::Block& b) {
      return b.slot == slot && b.hash == expected_hash;
    });
    if (in_chain != snapshot.end()) {
      std::shared_ptr<storage::DaridArozer> ledger = services_.ledger ? services_.ledger() : nullptr;
      auto walking = blockchain::canonical_walk_with_ledger(slot, snapshot, services_.db, 0, ledger);
      const std::vector<blockchain::Block> canonical = co_await std::move(walking);
      const bool on_canonical = std::any_of(canonical.begin(), canonical.end(),
                                            [&](const blockchain::Block& b) { return b.hash == expected_hash; });
      if (on_canonical) {
        VLOG_DEBUG(kCommitPipelineLogTarget, "✅ [COMMIT PIPELINE] Slot {} already on canonical chain (committed via another path)",
                   slot);
        tick.cursor = slot;
        auto chain = co_await services_.chain->try_write_for(2s);
        if (chain) {
          (*chain)->committed_slot = std::max((*chain)->committed_slot, slot);
        } else {
          VLOG_WARN(kCommitPipelineLogTarget,
                    "⏰ [COMMIT PIPELINE] Write lock timeout updating committed_slot for already-committed slot {}",
                    slot);
        }
        ++tick.advanced;
        advanced = true;
        co_return std::nullopt;
      }
      VLOG_WARN(kCommitPipelineLogTarget,
                "🔀 [COMMIT PIPELINE] Slot {} hash {} is materialized off canonical tip; treating as finalized reorg "
                "candidate",
                slot, short_hash(expected_hash));
      // The window copy holds no transactions: take this block whole (from the store below
      // when the window released its transactions).
      auto chain = co_await services_.chain->read();
      auto whole = std::find_if(chain->chain.begin(), chain->chain.end(), [&](const blockchain::Block& b) {
        return b.slot == slot && b.hash == expected_hash;
      });
      if (whole != chain->chain.end() && !chain->body_released(*whole)) candidate = *whole;
    }
    if (!candidate && services_.db) {
      auto lookup = [db = services_.db, expected_hash] { return storage::get_block_by_hash(*db, expected_hash); };
      candidate = co_await runtime::run_blocking(std::move(lookup));
    }
  }

  if (candidate && blockchain::is_placeholder(*candidate)) {
    VLOG_DEBUG(kCommitPipelineLogTarget,
               "🔧 [FIX-9 REPAIR] Local block for finalized slot {} is sparse (snapshot/header); fetching full block",
               slot);
    candidate.reset();
  }
  if (candidate && !materialize_usable(*candidate, expected_hash)) {
    VLOG_WARN(kCommitPipelineLogTarget,
              "[COMMIT PIPELINE] Local block for finalized slot {} does not hash to {}; fetching full block", slot,
              short_hash(expected_hash));
    candidate.reset();
  }
  co_return candidate;
}

runtime::Task<std::optional<blockchain::Block>> CommitPipeline::fetch_from_peers(std::uint64_t slot,
                                                                                 const std::string& expected_hash) {
  if (!services_.peers) co_return std::nullopt;
  const std::vector<std::string> peers = services_.peers->sync_peer_list();
  const std::uint64_t to = add_slots(slot, kRepairWindowSlots);
  const std::size_t asked = std::min(peers.size(), kRepairPeerBudget);
  for (std::size_t i = 0; i < asked; ++i) {
    const std::string& peer = peers[i];
    auto fetching = services_.peers->fetch_blocks_with_fallback(peer, slot, to);
    auto fetched = co_await std::move(fetching);
    if (!fetched) {
      VLOG_DEBUG(kCommitPipelineLogTarget, "🔧 [FIX-9 REPAIR] Peer {} failed for slot {}: {}", peer, slot,
                 fetched.error());
      continue;
    }
    for (auto& block : *fetched) {
      if (!materialize_usable(block, expected_hash)) continue;
      VLOG_INFO(kCommitPipelineLogTarget,
                "🔧 [FIX-9 REPAIR] Fetched missing finalized block for slot {} from peer {} (window {}..{})", slot,
                peer, slot, to);
      co_return std::move(block);
    }
  }
  co_return std::nullopt;
}

runtime::Task<void> CommitPipeline::quarantine_stale_hash(std::uint64_t slot, const std::string& expected_hash,
                                                          std::uint32_t attempts) {
  VLOG_WARN(kCommitPipelineLogTarget,
            "⚠️ [FIX-9 STUCK-QUARANTINE] Finalized slot {} block {} still missing after {} attempts; quarantining stale "
            "finalized hash and forcing auto-resync",
            slot, short_hash(expected_hash), attempts);
  if (ConsensusHandle manager = services_.consensus_manager ? services_.consensus_manager() : nullptr) {
    auto cm = co_await manager->try_write_for(2s);
    if (cm && (*cm)->finalized_hashes.erase(slot) > 0) {
      VLOG_WARN(kCommitPipelineLogTarget,
                "🧹 [FIX-9 STUCK-QUARANTINE] Removed stale ConsensusManager finalized hash for slot {}", slot);
    }
  }
  if (BftEngineHandle engine = services_.bft_engine ? services_.bft_engine() : nullptr) {
    auto held = co_await engine->try_read_for(2s);
    if (held) {
      bool removed = false;
      {
        // The engine's fields carry their own locks: its read guard covers their writes.
        auto& engine_state = const_cast<vornic::VornicBft&>(**held);
        auto hashes = co_await engine_state.finalized_hash_by_slot.write();
        removed = hashes->erase(slot) > 0;
      }
      if (removed) {
        VLOG_WARN(kCommitPipelineLogTarget, "🧹 [FIX-9 STUCK-QUARANTINE] Removed stale BFT finalized hash for slot {}",
                  slot);
      }
    }
  }
  {
    auto chain = co_await services_.chain->try_write_for(2s);
    if (chain && (*chain)->finalized_hashes.erase(slot) > 0) {
      VLOG_WARN(kCommitPipelineLogTarget,
                "🧹 [FIX-9 STUCK-QUARANTINE] Removed stale BlockchainState finalized hash for slot {}", slot);
    }
  }
  if (services_.db) {
    auto deleting = [db = services_.db, slot] { return delete_finalized_hash_for_slot_db(*db, slot); };
    const Status deleted = co_await runtime::run_blocking(std::move(deleting));
    if (!deleted) {
      VLOG_WARN(kCommitPipelineLogTarget,
                "🧹 [FIX-9 STUCK-QUARANTINE] Failed to delete stale DB finalized hash for slot {}: {}", slot,
                deleted.error());
    }
  }
  if (services_.report_missing_finalized_block) services_.report_missing_finalized_block(slot, expected_hash);
  blockchain::divergence_escape_hatch(
      fmt::format("missing materialized finalized block at slot {} hash {}", slot, short_hash(expected_hash)));
  repair_attempts_.erase(slot);
}

}  // namespace velta::commit_pipeline
