#include "vornic/engine/vote_ancestry.hpp"

#include <string>
#include <unordered_map>
#include <vector>

#include "blockchain/block_predicates.hpp"
#include "blockchain/state/chain_state.hpp"
#include "storage/proposed_blocks.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"

namespace velta::vornic {

runtime::Task<bool> check_vote_ancestry(VornicBft& engine, Hash32 block_hash, Hash32 parent_hash, std::uint64_t slot) {
  std::uint64_t finalized = 0;
  {
    auto guard = co_await engine.finalized_slot.read();
    finalized = *guard;
  }
  if (finalized == 0) co_return true;
  if (slot <= finalized) {
    VLOG_WARN(kEngineLogTarget, "[VOTE ANCESTRY] Refusing YES vote for slot {} at/below local finality {}", slot,
              finalized);
    co_return false;
  }
  std::string finalized_hash;
  {
    auto hashes = co_await engine.finalized_hash_by_slot.read();
    auto it = hashes->find(finalized);
    if (it == hashes->end()) co_return true;
    finalized_hash = it->second;
  }
  auto state = blockchain::global_blockchain_state();
  if (!state) co_return true;

  std::vector<blockchain::Block> chain;
  {
    auto guard = co_await runtime::read_lock_with_timeout(*state, ANCESTRY_CHAIN_LOCK_TIMEOUT_MS);
    if (!guard) {
      VLOG_WARN(kEngineLogTarget, "[VOTE ANCESTRY] Chain lock timeout while verifying slot {} — abstaining", slot);
      co_return false;
    }
    chain = blockchain::chain_lineage_copy(**guard);
  }

  std::unordered_map<std::string, blockchain::Block> known;
  known.reserve(chain.size());
  for (auto& block : chain) {
    if (block.is_snapshot_stub) continue;
    std::string key = block.hash;
    known.insert_or_assign(std::move(key), std::move(block));
  }
  chain.clear();
  {
    auto proposals = co_await engine.proposals.read();
    for (const auto& [proposal_slot, block] : *proposals) {
      if (blockchain::block_has_full_body(block)) known.try_emplace(block.hash, blockchain::block_lineage_copy(block));
    }
  }
  {
    auto proposed = co_await runtime::read_lock_with_timeout(storage::PROPOSED_BLOCKS(), ANCESTRY_PROPOSED_LOCK_TIMEOUT_MS);
    if (proposed) {
      for (const auto& [proposed_slot, blocks] : **proposed) {
        for (const auto& block : blocks) {
          if (blockchain::block_has_full_body(block)) known.try_emplace(block.hash, blockchain::block_lineage_copy(block));
        }
      }
    } else {
      VLOG_DEBUG(kEngineLogTarget,
                 "[VOTE ANCESTRY] PROPOSED_BLOCKS lock timed out while checking slot {}; using canonical chain only", slot);
    }
  }

  std::string cursor = util::hex_encode(block_hash);
  if (!known.contains(cursor)) cursor = util::hex_encode(parent_hash);
  for (std::size_t step = 0; step < ANCESTRY_MAX_WALK_BLOCKS; ++step) {
    if (cursor == finalized_hash) co_return true;
    auto it = known.find(cursor);
    if (it == known.end()) {
      VLOG_WARN(kEngineLogTarget,
                "[VOTE ANCESTRY] Cannot prove slot {} descends from finalized {} ({}…): ancestor {}… unknown locally — "
                "abstaining",
                slot, finalized, hash_prefix(finalized_hash, 8), hash_prefix(cursor, 8));
      co_return false;
    }
    const blockchain::Block& block = it->second;
    if (block.slot <= finalized) {
      if (block.hash == finalized_hash) co_return true;
      VLOG_WARN(kEngineLogTarget,
                "[VOTE ANCESTRY] Refusing YES vote for slot {}: its ancestry reaches {}@{} which CONFLICTS with local "
                "finalized {}@{} — abstaining",
                slot, hash_prefix(block.hash, 8), block.slot, hash_prefix(finalized_hash, 8), finalized);
      co_return false;
    }
    if (block.previous_hash.empty()) co_return false;
    cursor = block.previous_hash;
  }
  co_return false;
}

}  // namespace velta::vornic
