#include "api/canonical_anchor.hpp"

#include <algorithm>
#include <chrono>
#include <span>

#include "blockchain/block_predicates.hpp"
#include "blockchain/state/canonical_walk.hpp"
#include "runtime/blocking_pool.hpp"
#include "storage/block_lookup.hpp"
#include "storage/database.hpp"

namespace velta::api {
namespace {

struct AnchorCandidate {
  std::uint64_t slot = 0;
  std::string hash;
};

struct AnchorLimits {
  std::uint64_t current = 0;
  std::uint64_t ceiling = 0;

  bool admissible(std::uint64_t slot, const std::string& hash) const {
    const std::uint64_t age = current > slot ? current - slot : 0;
    return slot <= ceiling && age <= HASH_LIFETIME_SLOTS && !hash.empty();
  }
};

std::uint64_t anchor_ceiling(std::uint64_t finalized) {
  return finalized >= kAnchorMarginSlots + 1 ? finalized - kAnchorMarginSlots : finalized;
}

// The newest in-memory block with a body of exactly this slot and hash.
std::optional<blockchain::Block> anchor_memory_block(const blockchain::Blockchain& chain, std::uint64_t slot,
                                                     const std::string& hash) {
  for (auto it = chain.chain.rbegin(); it != chain.chain.rend(); ++it) {
    if (it->slot == slot && it->hash == hash && blockchain::is_materialized(*it)) return *it;
  }
  return std::nullopt;
}

}  // namespace

AnchorStore AnchorStore::process() { return over(storage::global_database()); }

AnchorStore AnchorStore::over(std::shared_ptr<const storage::Database> db) {
  AnchorStore store;
  if (!db) return store;
  store.block_by_hash = [db](std::string hash) -> runtime::Task<std::optional<blockchain::Block>> {
    // A named job: a lambda temporary inside the co_await expression is destroyed twice by GCC 12.
    auto job = [db, hash = std::move(hash)] { return storage::get_block_by_hash(*db, hash); };
    co_return co_await runtime::run_blocking(std::move(job));
  };
  store.canonical_walk = [db](blockchain::Block start,
                              std::uint64_t min_slot) -> runtime::Task<std::vector<blockchain::Block>> {
    std::vector<blockchain::Block> from{std::move(start)};
    co_return co_await blockchain::serve_blocks_canonical_walk(min_slot, std::span<const blockchain::Block>(from), db, 0);
  };
  return store;
}

std::optional<blockchain::Block> verify_anchor_block(std::optional<blockchain::Block> block, std::uint64_t slot,
                                                     const std::string& hash) {
  if (!block || !blockchain::is_materialized(*block) || block->slot != slot || block->hash != hash) return std::nullopt;
  return block;
}

runtime::Task<AnchorSearch> search_canonical_anchor(const ChainSources& sources, const AnchorStore& store,
                                                    runtime::Duration lock_timeout) {
  const std::shared_ptr<blockchain::ChainLock> chain = sources.chain ? sources.chain() : nullptr;

  // 1. The current slot: the largest the slot manager, the published tip and the chain know (the
  // chain's part is read with the candidates below, in one read: taken apart, a first read that
  // timed out left the current slot at 0 and let an anchor of any age pass the lifetime check).
  AnchorLimits limits;
  limits.current = std::max(sources.runtime_slot ? sources.runtime_slot().value_or(0) : 0,
                            sources.published_tip_slot ? sources.published_tip_slot().value_or(0) : 0);

  // 2. The engine's finalized point as a hint.
  AnchorCandidate hint;
  if (auto engine = sources.engine ? sources.engine() : nullptr) {
    if (auto guard = co_await engine->try_read_for(lock_timeout)) {
      const EngineFinality f = co_await read_engine_finality(const_cast<vornic::VornicBft&>(**guard));
      hint = {f.slot, f.hash};
    }
  }
  // The finalized slot is never ahead of the current one: without it, a chain that is busy (or
  // holds only genesis in memory) left the current slot at 0 and let genesis pass as recent.
  limits.current = std::max(limits.current, hint.slot);

  // 3. Finalized-table candidates, the hint, and an in-memory start block for the walk.
  std::vector<AnchorCandidate> candidates;
  std::optional<blockchain::Block> memory_start;
  std::optional<std::uint64_t> finalized;
  if (chain) {
    if (auto guard = co_await chain->try_read_for(lock_timeout)) {
      const blockchain::Blockchain& c = **guard;
      limits.current = std::max({limits.current, c.current_slot, c.chain.empty() ? 0 : c.chain.back().slot});
      finalized = std::max(c.finalized_slot, hint.slot);
      limits.ceiling = anchor_ceiling(*finalized);
      for (const auto& [slot, hash] : c.finalized_hashes) {
        if (limits.admissible(slot, hash)) candidates.push_back({slot, hash});
      }
      if (hint.slot != 0 && limits.admissible(hint.slot, hint.hash)) candidates.push_back(hint);
      if (hint.slot != 0 && !hint.hash.empty()) {
        memory_start = anchor_memory_block(c, hint.slot, hint.hash);
      } else if (!c.finalized_hashes.empty()) {
        const auto& [slot, hash] = *c.finalized_hashes.rbegin();
        memory_start = anchor_memory_block(c, slot, hash);
      }
    }
  }
  if (!finalized) limits.ceiling = anchor_ceiling(hint.slot);

  // 4. Without a database nothing can be checked.
  if (!store.block_by_hash) co_return AnchorSearch{std::nullopt, limits.current};

  // 5. The stored block of each candidate, newest first; a hint tying a table entry goes first.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const AnchorCandidate& a, const AnchorCandidate& b) { return a.slot < b.slot; });
  candidates.erase(std::unique(candidates.begin(), candidates.end(),
                               [](const AnchorCandidate& a, const AnchorCandidate& b) {
                                 return a.slot == b.slot && a.hash == b.hash;
                               }),
                   candidates.end());
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
    if (!limits.admissible(it->slot, it->hash)) continue;
    if (verify_anchor_block(co_await store.block_by_hash(it->hash), it->slot, it->hash)) {
      co_return AnchorSearch{CanonicalAnchor{it->hash, it->slot}, limits.current};
    }
  }

  // 6. Walk back from the hint's stored block, else from the in-memory start block.
  std::optional<blockchain::Block> start;
  if (hint.slot != 0 && !hint.hash.empty()) {
    start = verify_anchor_block(co_await store.block_by_hash(hint.hash), hint.slot, hint.hash);
  }
  if (!start) start = std::move(memory_start);
  if (start && store.canonical_walk) {
    const std::uint64_t min_slot = limits.current > HASH_LIFETIME_SLOTS ? limits.current - HASH_LIFETIME_SLOTS : 0;
    for (const auto& block : co_await store.canonical_walk(std::move(*start), min_slot)) {
      if (limits.admissible(block.slot, block.hash)) {
        co_return AnchorSearch{CanonicalAnchor{block.hash, block.slot}, limits.current};
      }
    }
  }
  co_return AnchorSearch{std::nullopt, limits.current};
}

runtime::Task<std::optional<CanonicalAnchor>> find_canonical_anchor(const ChainSources& sources,
                                                                    const AnchorStore& store,
                                                                    runtime::Duration lock_timeout) {
  co_return (co_await search_canonical_anchor(sources, store, lock_timeout)).anchor;
}

runtime::Task<std::optional<CanonicalAnchor>> find_canonical_anchor() {
  co_return co_await find_canonical_anchor(ChainSources::process(), AnchorStore::process(),
                                           std::chrono::milliseconds(200));
}

}  // namespace velta::api
