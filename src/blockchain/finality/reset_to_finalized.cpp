#include "blockchain/finality/reset_to_finalized.hpp"

#include <fmt/format.h>

#include "blockchain/log_target.hpp"
#include "util/log.hpp"

namespace velta::blockchain {

namespace {
std::string reset_hash_prefix(const std::string& hash) { return hash.substr(0, 8); }
}  // namespace

runtime::Task<Result<std::uint64_t>> reset_to_finalized(std::shared_ptr<ChainLock> chain, UndoBlocksFn undo_blocks) {
  std::uint64_t slot = 0;
  std::string hash;
  std::uint64_t finalized_index = 0;
  std::uint64_t tip_index = 0;
  {
    auto guard = co_await chain->read();
    slot = guard->finalized_slot;
    if (slot == 0) co_return Err("no finalized checkpoint yet (finalized_slot=0)");
    auto it = guard->finalized_hashes.find(slot);
    if (it == guard->finalized_hashes.end() || it->second.empty()) {
      co_return Err(fmt::format("no finalized hash recorded for slot {}", slot));
    }
    hash = it->second;
    std::optional<std::uint64_t> found;
    if (auto idx = guard->block_index_by_hash().find(hash); idx != guard->block_index_by_hash().end()) {
      found = idx->second;
    } else {
      for (auto b = guard->chain.rbegin(); b != guard->chain.rend(); ++b) {
        if (b->hash == hash) {
          found = b->index;
          break;
        }
      }
    }
    if (!found) {
      co_return Err(fmt::format("finalized block (slot {}, hash {}) not present in local chain", slot,
                                reset_hash_prefix(hash)));
    }
    finalized_index = *found;
    tip_index = guard->chain.empty() ? finalized_index : guard->chain.back().index;
  }
  if (tip_index <= finalized_index) {
    VLOG_INFO(kChainLogTarget,
              "🩹 [RESET-TO-FINALIZED] tip index {} already at/below finalized index {} (slot {}); nothing to discard",
              tip_index, finalized_index, slot);
    co_return std::uint64_t{0};
  }
  VLOG_WARN(kChainLogTarget,
            "🩹 [RESET-TO-FINALIZED] Discarding unfinalized tail: rolling tip index {} -> finalized index {} (slot {}, "
            "hash {})",
            tip_index, finalized_index, slot, reset_hash_prefix(hash));
  Result<std::uint64_t> removed = std::uint64_t{0};
  {
    auto guard = co_await chain->write();
    removed = undo_blocks(guard, finalized_index, true);
  }
  if (!removed) co_return Err(std::move(removed).error());
  VLOG_WARN(kChainLogTarget,
            "🩹 [RESET-TO-FINALIZED] Done: discarded {} unfinalized block(s); canonical tip now at finalized slot {}",
            *removed, slot);
  co_return *removed;
}

}  // namespace velta::blockchain
