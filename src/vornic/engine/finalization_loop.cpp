#include "vornic/engine/finalization_loop.hpp"

#include <set>

#include "runtime/timer.hpp"
#include "storage/proposed_blocks.hpp"
#include "util/log.hpp"
#include "util/throttle.hpp"
#include "vornic/engine/own_vote_commit.hpp"
#include "vornic/engine/vote_decision.hpp"

namespace velta::vornic {

runtime::Task<std::map<std::uint64_t, std::string>> vote_sweep_candidates(VornicBft& engine, std::uint64_t finalized) {
  std::set<std::uint64_t> voted;
  {
    auto pool = co_await engine.vote_pool.read();
    for (const auto& [slot, votes] : *pool) {
      if (holds_own_vote(engine, votes)) voted.insert(slot);
    }
  }
  std::map<std::uint64_t, std::string> candidates;
  {
    auto proposals = co_await engine.proposals.read();
    for (auto it = proposals->upper_bound(finalized); it != proposals->end(); ++it) {
      if (!voted.contains(it->first) && !it->second.hash.empty()) candidates.emplace(it->first, it->second.hash);
    }
  }
  if (auto proposed = storage::PROPOSED_BLOCKS().try_read()) {
    for (auto it = (*proposed)->upper_bound(finalized); it != (*proposed)->end(); ++it) {
      if (voted.contains(it->first) || candidates.contains(it->first)) continue;
      for (const auto& block : it->second) {
        if (!block.hash.empty()) {
          candidates.emplace(it->first, block.hash);
          break;
        }
      }
    }
  }
  co_return candidates;
}

runtime::Task<void> vote_sweep_pass(VornicBft& engine, const VoteSweepServices& services) {
  const std::uint64_t clock = engine.current_slot ? engine.current_slot->load() : 0;
  std::uint64_t finalized = 0;
  {
    auto guard = co_await engine.finalized_slot.read();
    finalized = *guard;
  }
  auto collect = vote_sweep_candidates(engine, finalized);
  const auto candidates = co_await std::move(collect);
  if (!candidates.empty()) {
    util::throttled_log(kVoteSweepThrottleTag, VOTE_SWEEP_LINE_INTERVAL, [&](std::string_view) {
      VLOG_INFO(kEngineLogTarget, "[VOTE SWEEP] Rechecking {} proposal(s) above finalized {} (BFT clock={})",
                candidates.size(), finalized, clock);
    });
    for (const auto& [slot, hash] : candidates) {
      auto decide = services.decide ? services.decide(engine, hash, slot) : vote_decision(engine, hash, slot);
      co_await std::move(decide);
    }
  }
  auto pass = try_finalize(engine, services.pass);
  const Status finalized_pass = co_await std::move(pass);
  if (!finalized_pass) VLOG_DEBUG(kEngineLogTarget, "BFT finalization attempt failed: {}", finalized_pass.error());
}

runtime::Task<void> bft_finalization_loop(EngineHandle engine) {
  if (!engine) co_return;
  for (;;) {
    co_await runtime::sleep(VOTE_SWEEP_PERIOD);
    auto guard = co_await engine->read();
    auto& held = const_cast<VornicBft&>(*guard);
    // The pass keeps a reference to its services until it ends: they live in this frame.
    const VoteSweepServices services;
    auto pass = vote_sweep_pass(held, services);
    co_await std::move(pass);
  }
}

}  // namespace velta::vornic
