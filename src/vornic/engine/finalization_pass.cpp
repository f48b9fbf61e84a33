#include "vornic/engine/finalization_pass.hpp"

#include <algorithm>
#include <set>

#include "util/clock.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "vornic/engine/finality_publication.hpp"
#include "vornic/engine/finality_pruning.hpp"
#include "vornic/engine/leader_vote.hpp"
#include "vornic/engine/own_vote_extension.hpp"

namespace velta::vornic {
namespace {

// Releases the in-progress flag on every exit, cancellation and exceptions included.
class FinalizePassFlag {
 public:
  static std::optional<FinalizePassFlag> take() {
    std::uint8_t expected = 0;
    if (!finalize_in_progress().compare_exchange_strong(expected, 1)) return std::nullopt;
    return FinalizePassFlag();
  }
  FinalizePassFlag(FinalizePassFlag&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  FinalizePassFlag& operator=(FinalizePassFlag&&) = delete;
  ~FinalizePassFlag() {
    if (held_) finalize_in_progress().store(0);
  }

 private:
  FinalizePassFlag() = default;
  bool held_ = true;
};

std::size_t finalize_distinct_yes_voters(const std::vector<SignedVote>& votes) {
  std::set<Ed25519PublicKeyBytes> voters;
  for (const auto& v : votes) {
    if (v.is_yes) voters.insert(v.validator);
  }
  return voters.size();
}

}  // namespace

std::atomic<std::uint8_t>& finalize_in_progress() {
  static std::atomic<std::uint8_t> flag{0};
  return flag;
}

std::atomic<std::uint64_t>& finalize_last_seen_finalized() {
  static std::atomic<std::uint64_t> slot{0};
  return slot;
}

std::atomic<std::uint64_t>& finalize_stuck_rounds() {
  static std::atomic<std::uint64_t> rounds{0};
  return rounds;
}

std::vector<std::uint64_t> finalization_candidates(const VotePool& pool, std::uint64_t finalized_before,
                                                   std::uint64_t current_slot) {
  std::vector<std::uint64_t> out;
  for (auto it = pool.upper_bound(finalized_before); it != pool.end() && it->first <= current_slot; ++it) {
    out.push_back(it->first);
  }
  if (out.size() > FINALIZE_MAX_CANDIDATES) {
    const std::size_t half = FINALIZE_MAX_CANDIDATES / 2;
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(half), out.end() - static_cast<std::ptrdiff_t>(half));
  }
  return out;
}

std::size_t finalization_min_voters(const VotePool& pool) {
  std::set<Ed25519PublicKeyBytes> voters;
  for (const auto& [slot, votes] : pool) {
    for (const auto& v : votes) {
      voters.insert(v.validator);
      if (voters.size() >= 2) return 2;
    }
  }
  return 1;
}

std::uint64_t finalization_prune_below(std::uint64_t finalized_before, std::uint64_t current_slot) {
  if (finalized_before != 0) return finalized_before;
  return current_slot > FINALIZE_PRUNE_WINDOW_SLOTS ? current_slot - FINALIZE_PRUNE_WINDOW_SLOTS : 0;
}

runtime::Task<Status> try_finalize(VornicBft& engine, const FinalizationPassServices& services) {
  auto flag = FinalizePassFlag::take();
  if (!flag) co_return Status{};
  VLOG_DEBUG(kEngineLogTarget, "[TRY_FINALIZE] Starting try_finalize check...");

  std::uint64_t finalized_before = 0;
  {
    auto guard = co_await engine.finalized_slot.read();
    finalized_before = *guard;
  }
  const std::uint64_t current_slot = engine.current_slot ? engine.current_slot->load() : 0;

  auto& last_seen = finalize_last_seen_finalized();
  auto& stuck_rounds = finalize_stuck_rounds();
  if (last_seen.load() == finalized_before && finalized_before != 0) {
    stuck_rounds.fetch_add(1);
  } else {
    last_seen.store(finalized_before);
    stuck_rounds.store(0);
  }
  const bool stuck = stuck_rounds.load() >= FINALIZE_STUCK_ROUNDS;

  std::vector<std::uint64_t> kept;
  {
    auto pool = co_await engine.vote_pool.read();
    VLOG_DEBUG(kEngineLogTarget, "[TRY_FINALIZE DEBUG] vote_pool has {} slots total", pool->size());
    if (!pool->empty()) {
      VLOG_DEBUG(kEngineLogTarget, "[TRY_FINALIZE DEBUG] vote_pool range: {}-{}, looking for > {} and <= {}",
                 pool->begin()->first, pool->rbegin()->first, finalized_before, current_slot);
    }
    const auto candidates = finalization_candidates(*pool, finalized_before, current_slot);
    const std::size_t min_voters = finalization_min_voters(*pool);
    for (auto slot : candidates) {
      if (finalize_distinct_yes_voters(pool->at(slot)) >= min_voters) kept.push_back(slot);
    }
    if (kept.size() < candidates.size()) {
      VLOG_DEBUG(kEngineLogTarget, "[FINALIZE PREFILTER] {} total candidates → {} viable (skipped {} single-voter slots)",
                 candidates.size(), kept.size(), candidates.size() - kept.size());
    }
  }

  const std::uint64_t prune_below = finalization_prune_below(finalized_before, current_slot);
  if (prune_below != 0) co_await prune_finalized_state(engine, prune_below);

  VLOG_DEBUG(kEngineLogTarget, "[TRY_FINALIZE] finalized_before={} current_slot={} candidates={}", finalized_before,
            current_slot, kept.size());
  if (kept.empty()) {
    VLOG_DEBUG(kEngineLogTarget, "[TRY_FINALIZE] No candidate slots found, returning early");
    co_return Status{};
  }

  auto count_stake = services.denominator ? services.denominator(engine) : compute_stake_denominator(engine);
  const std::optional<StakeDenominator> denominator = co_await std::move(count_stake);
  if (!denominator || denominator->total_registered_stake == 0) co_return Status{};
  const std::uint64_t total = denominator->total_registered_stake;

  {
    auto converge = convergence_vote(engine, *denominator, total);
    const bool converged = co_await std::move(converge);
    (void)converged;
  }
  {
    auto extend = extend_own_votes(engine, finalized_before, current_slot,
                                   services.extension_broadcast ? *services.extension_broadcast : own_vote_broadcast());
    const std::size_t extended = co_await std::move(extend);
    (void)extended;
  }

  const QuorumBlockStore store = services.store ? services.store : node_quorum_block_store(engine);
  std::vector<FinalizedRecord> records;
  const auto deadline = util::monotonic_now() + FINALIZE_SLOT_BUDGET;
  for (auto slot : kept) {
    if (util::monotonic_now() > deadline) {
      VLOG_INFO(kEngineLogTarget, "FINALIZE-BUDGET: Time budget exhausted, yielding to event loop");
      break;
    }
    VLOG_DEBUG(kEngineLogTarget, "[FINALIZE LOOP] Evaluating slot {}", slot);
    std::uint64_t finalized_now = 0;
    {
      auto guard = co_await engine.finalized_slot.read();
      finalized_now = *guard;
    }
    if (finalized_now >= slot) {
      VLOG_DEBUG(kEngineLogTarget, "[FINALIZE LOOP] Skipping slot {} - already finalized", slot);
      continue;
    }
    auto decide = decide_slot_quorum(engine, slot, *denominator, services.gate);
    const std::optional<SlotQuorum> quorum = co_await std::move(decide);
    if (!quorum || !quorum->quorum) continue;

    const std::string target_hash = util::hex_encode(quorum->best.block_hash);
    auto locate = ensure_quorum_block_local(engine, slot, target_hash, store);
    const QuorumBlockPresence presence = co_await std::move(locate);
    if (presence == QuorumBlockPresence::slot_ends) continue;
    if (presence == QuorumBlockPresence::missing) {
      auto ghost = handle_ghost_block(engine, slot, target_hash, quorum->best.stake, total, current_slot, stuck,
                                      services.ghost);
      co_await std::move(ghost);
      continue;
    }
    auto publish = publish_quorum_slot(engine, slot, target_hash, quorum->best, finalized_before, total, records);
    co_await std::move(publish);
  }

  if (!records.empty()) {
    std::uint64_t max_finalized = 0;
    for (const auto& r : records) max_finalized = std::max(max_finalized, r.slot);
    const std::uint64_t window_floor =
        max_finalized >= FINALIZED_WINDOW_SLOTS ? max_finalized - FINALIZED_WINDOW_SLOTS : 0;
    auto tail = publish_finalization_tail(engine, records, window_floor, services.finalized_broadcast);
    co_await std::move(tail);
  }
  auto collect = collect_finalization_garbage(engine, current_slot, !records.empty());
  co_await std::move(collect);
  co_return Status{};
}

}  // namespace velta::vornic
