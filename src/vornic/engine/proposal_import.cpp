#include "vornic/engine/proposal_import.hpp"

#include <vector>

#include "blockchain/block_predicates.hpp"
#include "consensus/vote_actor.hpp"
#include "consensus/vote_gate.hpp"
#include "crypto/ed25519.hpp"
#include "sync/slot_manager.hpp"
#include "util/base58.hpp"
#include "util/clock.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "util/recovery_mode.hpp"
#include "vornic/engine/own_vote_services.hpp"
#include "vornic/engine/validator_set_manager.hpp"
#include "vornic/engine/vote_admission.hpp"
#include "vornic/engine/vote_path_guards.hpp"
#include "vornic/leader.hpp"

namespace velta::vornic {
namespace {

std::string_view import_prefix(std::string_view text) { return hash_prefix(text, 8); }

LeaderKey import_own_key(const VornicBft& engine) {
  return engine.own_validator_key ? engine.own_validator_key->public_key : LeaderKey{};
}

// Where import_proposal stores the block.
enum class ImportPlacement { Inserted, Upgraded, Kept };

runtime::Task<ImportPlacement> import_place_block(VornicBft& engine, const blockchain::Block& block) {
  auto proposals = co_await engine.proposals.write();
  auto it = proposals->find(block.slot);
  if (it == proposals->end()) {
    proposals->emplace(block.slot, block);
    VLOG_DEBUG(kEngineLogTarget, "proposal_imported slot {} hash {}", block.slot, block.hash);
    co_return ImportPlacement::Inserted;
  }
  blockchain::Block& held = it->second;
  const bool held_header_only = blockchain::is_placeholder(held);
  const bool incoming_full = blockchain::block_has_full_body(block);
  if (held.hash != block.hash) {
    // A header entry carries no signature and any peer can send one: it does not hold the
    // slot against a full block.
    if (held_header_only && incoming_full) {
      VLOG_WARN(kEngineLogTarget,
                "conflicting proposal for slot {} existing={} incoming={} (replacing header-only entry with full block)",
                block.slot, held.hash, block.hash);
      held = block;
      co_return ImportPlacement::Inserted;
    }
    VLOG_WARN(kEngineLogTarget, "conflicting proposal ignored for slot {} existing={} incoming={} (keeping existing)",
              block.slot, held.hash, block.hash);
    co_return ImportPlacement::Kept;
  }
  if (held_header_only && incoming_full) {
    VLOG_INFO(kEngineLogTarget, "HEADER-UPGRADE: Replacing header-only proposal with full block for slot {} hash {}",
              block.slot, import_prefix(block.hash));
    held = block;
    co_return ImportPlacement::Upgraded;
  }
  VLOG_TRACE(kEngineLogTarget, "idempotent_proposal_reimport: slot {} hash {} already present", block.slot, block.hash);
  co_return ImportPlacement::Kept;
}

// Feeds the stored block to fork choice once it is on the local canonical chain.
runtime::Task<void> import_feed_fork_choice(VornicBft& engine, std::uint64_t slot) {
  std::optional<blockchain::Block> stored;
  {
    auto proposals = co_await engine.proposals.read();
    if (auto it = proposals->find(slot); it != proposals->end()) stored = it->second;
  }
  if (!stored) co_return;
  const bool canonical = co_await check_finalized_on_canonical_chain(engine, stored->hash, stored->slot);
  if (canonical) {
    consensus::consensus_registry().deliver_add_block(stored->hash, blockchain::block_parent_link(*stored).value_or(""),
                                                      stored->slot);
  } else {
    VLOG_DEBUG(kEngineLogTarget,
               "[IMPORT_PROPOSAL] Deferring CM fork-choice feed for slot {} hash {} until local materialization",
               stored->slot, import_prefix(stored->hash));
  }
}

}  // namespace

std::uint64_t leader_mismatch_grace() {
  const std::uint64_t grace = util::env_unsigned<std::uint64_t>("LEADER_MISMATCH_GRACE", kDefaultLeaderMismatchGrace);
  return grace == 0 ? kDefaultLeaderMismatchGrace : grace;
}

std::uint64_t leader_refresh_grace_secs() {
  return util::env_unsigned<std::uint64_t>("LEADER_REFRESH_GRACE_SECS", kDefaultLeaderRefreshGraceSecs);
}

runtime::Task<void> leader_refresh_task(std::shared_ptr<ValidatorSetManager> manager, std::uint64_t slot,
                                        std::string block_leader, std::string scheduled_leader) {
  auto refreshed = co_await manager->refresh_validator_set();
  if (refreshed) {
    VLOG_INFO(kEngineLogTarget, "[LEADER FALLBACK] Validator set refreshed after mismatch (slot {}, block {} vs expected {})",
              slot, import_prefix(block_leader), import_prefix(scheduled_leader));
  } else {
    VLOG_WARN(kEngineLogTarget, "[LEADER FALLBACK] On-demand validator refresh failed: {}", refreshed.error());
  }
}

runtime::Task<bool> check_proposal_leader(VornicBft& engine, std::string block_leader, std::string scheduled_leader,
                                          std::span<const genesis::ValidatorInfo> validators, std::uint64_t slot) {
  auto key = parse_validator_id(block_leader);
  if (!key || !crypto::ed25519_is_valid_point(*key)) {
    VLOG_WARN(kEngineLogTarget, "[LEADER MISMATCH] Invalid block leader id {}; cannot accept proposal", block_leader);
    co_return false;
  }
  const bool staked = std::any_of(validators.begin(), validators.end(), [&](const genesis::ValidatorInfo& v) {
    return v.public_key == *key && consensus::meets_min_validator_stake(v.stake);
  });
  if (!staked) {
    VLOG_WARN(kEngineLogTarget, "[LEADER MISMATCH] Block leader {} not found in staked validator set",
              import_prefix(block_leader));
    co_return false;
  }
  const std::uint64_t mismatches = engine.leader_mismatch_count.fetch_add(1) + 1;

  const std::uint64_t grace = leader_refresh_grace_secs();
  std::uint64_t last = engine.last_leader_refresh_secs.load();
  const std::uint64_t now = util::unix_seconds();
  const std::uint64_t elapsed = now > last ? now - last : 0;
  if (elapsed >= grace && engine.last_leader_refresh_secs.compare_exchange_strong(last, now)) {
    if (auto manager = get_validator_set_manager()) {
      spawn_engine_task(engine, leader_refresh_task(std::move(manager), slot, block_leader, scheduled_leader));
    } else {
      VLOG_WARN(kEngineLogTarget, "[LEADER FALLBACK] ValidatorSetManager unavailable; cannot refresh after mismatch");
    }
  }

  const std::uint64_t tolerance = leader_mismatch_grace();
  const std::uint64_t local_slot = engine.current_slot->load();
  const std::uint64_t gap = slot > local_slot ? slot - local_slot : 0;
  if (gap > kLeaderMaxFutureGapSlots) {
    VLOG_WARN(kEngineLogTarget,
              "LEADER MISMATCH: Rejecting stale/future proposal from {} for slot {} (local_slot={}, gap={}) - scheduled {}",
              import_prefix(block_leader), slot, local_slot, gap, import_prefix(scheduled_leader));
    co_return false;
  }
  if (consensus_safety_switch("VELTA_ALLOW_UNSCHEDULED_LEADER") || util::recovery_mode_active()) {
    if (mismatches >= tolerance) {
      VLOG_WARN(kEngineLogTarget,
                "LEADER FALLBACK: Accepting unscheduled leader {} for slot {} after {} mismatches >= tolerance {} "
                "(scheduled {}, slot_gap {})",
                import_prefix(block_leader), slot, mismatches, tolerance, import_prefix(scheduled_leader), gap);
    } else {
      VLOG_WARN(kEngineLogTarget,
                "LEADER MISMATCH-GRACE: Accepting proposal from {} for slot {} (scheduled {}) mismatches {} < tolerance "
                "{} — accepting for liveness",
                import_prefix(block_leader), slot, import_prefix(scheduled_leader), mismatches, tolerance);
    }
    co_return true;
  }
  VLOG_WARN(kEngineLogTarget,
            "LEADER MISMATCH: Rejecting unscheduled proposal from {} for slot {} (scheduled {}). Skipped slots are safer "
            "than locally choosing a fallback leader; set VELTA_ALLOW_UNSCHEDULED_LEADER=1 only for explicit "
            "recovery/devnet override.",
            import_prefix(block_leader), slot, import_prefix(scheduled_leader));
  co_return false;
}

runtime::Task<Status> import_proposal(VornicBft& engine, blockchain::Block block, ImportOptions options) {
  const std::uint64_t slot = block.slot;

  // 1. Slot-drift gate.
  if (!consensus_safety_switch("VELTA_DISABLE_SLOT_DRIFT_GATE")) {
    if (auto manager = sync::global_slot_manager()) {
      const std::uint64_t local_slot = manager->current_slot();
      if (local_slot != 0) {
        const std::uint64_t delta = slot > local_slot ? slot - local_slot : local_slot - slot;
        if (delta > kMaxProposalSlotDrift) {
          VLOG_WARN(kEngineLogTarget,
                    "[PROPOSAL-REJECT] Absurd slot drift from {}: block_slot={} local_slot={} delta={} (limit={})",
                    import_prefix(block.leader_pubkey), slot, local_slot, delta, kMaxProposalSlotDrift);
          co_return Err(fmt::format("proposal slot {} drifts {} slots from local {} (>{})", slot, delta, local_slot,
                                    kMaxProposalSlotDrift));
        }
      }
    }
  }

  // 2-3. Scheduled leader.
  std::vector<genesis::ValidatorInfo> validators;
  {
    auto set = co_await engine.validator_set->read();
    validators = set->validators;
  }
  const std::size_t validator_count = validators.size();
  const LeaderDecision decision = select_leader_for_slot(slot, validators, import_own_key(engine));
  const std::optional<std::string> scheduled =
      decision.leader ? std::optional<std::string>(util::base58_encode(*decision.leader)) : std::nullopt;
  VLOG_DEBUG(kEngineLogTarget, "[IMPORT_PROPOSAL] Slot {} | block_leader={} | validator_count={} | decision.leader={}", slot,
             import_prefix(block.leader_pubkey), validator_count, scheduled.value_or("none"));

  if (scheduled) {
    // 4. Verified leader, or the mismatch fallback.
    const bool verified = *scheduled == block.leader_pubkey;
    bool fallback = false;
    if (!verified) fallback = co_await check_proposal_leader(engine, block.leader_pubkey, *scheduled, validators, slot);
    if (verified) {
      engine.leader_mismatch_count.store(0);
      VLOG_DEBUG(kEngineLogTarget, "[LEADER VERIFIED] Slot {} block from correct leader {}", slot,
                import_prefix(block.leader_pubkey));
    } else if (fallback) {
      VLOG_INFO(kEngineLogTarget, "[LEADER FALLBACK] Accepting proposal for slot {} from {} (scheduled {})", slot,
                import_prefix(block.leader_pubkey), import_prefix(*scheduled));
    } else {
      VLOG_WARN(kEngineLogTarget,
                "[LEADER MISMATCH] Rejecting proposal for slot {} - block leader {} != scheduled leader {} (validators={})",
                slot, import_prefix(block.leader_pubkey), import_prefix(*scheduled), validator_count);
      co_return Err(fmt::format("Block not from scheduled leader for slot {}", slot));
    }
  } else if (!consensus_safety_switch("VELTA_DISABLE_LEADER_GUARD") && validator_count >= 2) {
    // 5. No schedulable leader among several validators.
    VLOG_WARN(kEngineLogTarget, "[FORK-GUARD] Rejecting slot {} block from {} (validators={}, no schedulable leader)", slot,
              import_prefix(block.leader_pubkey), validator_count);
    co_return Err(fmt::format("no scheduled leader for slot {} (validators={})", slot, validator_count));
  } else {
    VLOG_WARN(kEngineLogTarget, "[NO SCHEDULED LEADER] Slot {} - accepting block from {} (validators={}, bootstrap mode)",
              slot, import_prefix(block.leader_pubkey), validator_count);
  }

  // 6. Store.
  const std::string hash = block.hash;
  const ImportPlacement placement = co_await import_place_block(engine, block);
  if (placement == ImportPlacement::Kept) co_return Status{};

  // 7. Fork-choice feed (not on a header upgrade).
  if (placement == ImportPlacement::Inserted) co_await import_feed_fork_choice(engine, slot);

  // 8. Vote decision.
  if (!options.suppress_vote) {
    auto decision = vote_decision(engine, hash, slot);
    co_await std::move(decision);
  }
  co_return Status{};
}

runtime::Task<std::uint64_t> local_vote_stake(VornicBft& engine) {
  if (!own_vote_gate_open() || !engine.own_validator_key) co_return 0;
  co_return co_await lookup_validator_stake(engine, engine.own_validator_key->public_key);
}

runtime::Task<genesis::ValidatorSet> validator_set_snapshot(VornicBft& engine) {
  auto set = co_await engine.validator_set->read();
  co_return *set;
}


}  // namespace velta::vornic
