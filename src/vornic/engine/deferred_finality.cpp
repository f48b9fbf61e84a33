#include "vornic/engine/deferred_finality.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "runtime/timer.hpp"
#include "util/log.hpp"

namespace velta::vornic {

runtime::Task<std::size_t> drain_deferred_finalized(VornicBft& engine) {
  std::uint64_t finalized = 0;
  {
    auto guard = co_await engine.finalized_slot.read();
    finalized = *guard;
  }
  std::vector<std::pair<std::uint64_t, std::string>> candidates;
  {
    auto deferred = co_await engine.deferred_finalized_slots.read();
    for (auto it = deferred->upper_bound(finalized);
         it != deferred->end() && candidates.size() < DEFERRED_FINALITY_MAX_CANDIDATES; ++it) {
      candidates.emplace_back(it->first, it->second);
    }
  }
  std::size_t accepted = 0;
  std::vector<std::uint64_t> stale;
  for (const auto& [slot, hash] : candidates) {
    {
      auto guard = co_await engine.finalized_slot.read();
      finalized = *guard;
    }
    if (slot <= finalized) {
      stale.push_back(slot);
      continue;
    }
    const bool canonical = co_await check_finalized_on_canonical_chain(engine, hash, slot);
    if (!canonical) continue;
    {
      auto deferred = co_await engine.deferred_finalized_slots.write();
      deferred->erase(slot);
    }
    auto advance = advance_bft_finalized_slot(engine, slot, hash, false);
    const bool published = co_await std::move(advance);
    if (!published) continue;
    raise_global_finalized_slot(slot);
    ++accepted;
    VLOG_INFO(kEngineLogTarget, "[FINALIZE→BFT] Accepted deferred finalized slot {} hash={} after canonical materialization",
              slot, hash_prefix(hash, 8));
  }
  if (accepted > 0 || !stale.empty()) {
    {
      auto guard = co_await engine.finalized_slot.read();
      finalized = *guard;
    }
    auto deferred = co_await engine.deferred_finalized_slots.write();
    for (std::uint64_t slot : stale) deferred->erase(slot);
    deferred->erase(deferred->begin(), deferred->upper_bound(finalized));
  }
  co_return accepted;
}

runtime::Task<std::optional<std::uint64_t>> finality_marker_mirror(EngineHandle, std::shared_ptr<blockchain::ChainLock>) {
  co_return std::nullopt;  // STAND-IN: the maintenance subsystem's mirror is not built yet
}

runtime::Task<void> deferred_finality_mirror(EngineHandle engine, std::shared_ptr<blockchain::ChainLock> chain) {
  auto executor = co_await boost::asio::this_coro::executor;
  runtime::Interval interval(executor, DEFERRED_FINALITY_PERIOD);
  for (;;) {
    co_await interval.tick();
    std::size_t accepted = 0;
    {
      auto guard = co_await engine->read();
      auto drain = drain_deferred_finalized(const_cast<VornicBft&>(*guard));
      accepted = co_await std::move(drain);
    }
    if (accepted > 0) {
      VLOG_INFO(kEngineLogTarget, "[DEFERRED-FINALITY] Imported {} canonical peer checkpoint(s) after local materialization",
                accepted);
    }
    auto mirror = finality_marker_mirror(engine, chain);
    const std::optional<std::uint64_t> mirrored = co_await std::move(mirror);
    if (mirrored) {
      VLOG_INFO(kEngineLogTarget, "[DEFERRED-FINALITY] Mirrored verified BFT finality into blockchain/API marker at slot {}",
                *mirrored);
    }
  }
}

}  // namespace velta::vornic
