#include "blockchain/state/canonical_walk.hpp"

#include <unordered_map>

#include "blockchain/block_predicates.hpp"
#include "blockchain/state/chain_helpers.hpp"
#include "blockchain/state/chain_summary.hpp"
#include "blockchain/state/ledger_blocks.hpp"
#include "runtime/blocking_pool.hpp"
#include "storage/records.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"

namespace velta::blockchain {
namespace {

using WalkLedger = std::shared_ptr<storage::DaridArozer>;
using WalkDatabase = std::shared_ptr<const storage::Database>;

runtime::Task<std::optional<Block>> walk_latest_stored_block(WalkDatabase database) {
  if (!database) co_return std::nullopt;
  auto job = [database] { return storage::read_latest_block_key(*database); };
  auto block = co_await runtime::run_blocking(std::move(job));
  if (block && block_has_body(*block)) co_return block;
  co_return std::nullopt;
}

runtime::Task<std::optional<Block>> walk_ledger_block(WalkLedger ledger, std::uint64_t height) {
  if (!ledger) co_return std::nullopt;
  auto job = [ledger, height]() -> std::optional<Block> {
    auto block = get_ledger_block(*ledger, height);
    if (!block) return std::nullopt;
    return std::move(*block);
  };
  co_return co_await runtime::run_blocking(std::move(job));
}

runtime::Task<std::optional<Block>> walk_start_block(std::span<const Block> chain, WalkDatabase database,
                                                     WalkLedger ledger) {
  if (!chain.empty()) co_return chain.back();
  ChainSummary tip = cached_chain_tip();
  if (ledger) {
    auto block = co_await walk_ledger_block(ledger, tip.height);
    if (block && block->hash == tip.latest_hash) co_return block;
  }
  co_return co_await walk_latest_stored_block(std::move(database));
}

void report_walk_stop(const Block& current) {
  std::uint64_t key = current.index;
  std::uint64_t now = util::unix_millis();
  std::uint64_t previous = LAST_WALK_STOP_KEY.exchange(key);
  std::uint64_t last_warn = LAST_WALK_STOP_WARN_MS.load();
  std::uint64_t since = now > last_warn ? now - last_warn : 0;
  if (key != previous || since >= kWalkStopWarnIntervalMs) {
    LAST_WALK_STOP_WARN_MS.store(now);
    VLOG_WARN(kBlockSyncLogTarget, "[BLOCK SERVE] canonical walk stopped: missing parent hash {} for block index={} slot={}",
              short_hash(current.previous_hash), current.index, current.slot);
  } else {
    VLOG_DEBUG(kBlockSyncLogTarget,
               "[BLOCK SERVE] canonical walk stopped (repeat, suppressed): missing parent hash {} for block index={} "
               "slot={}",
               short_hash(current.previous_hash), current.index, current.slot);
  }
}

}  // namespace

runtime::Task<std::vector<Block>> canonical_walk_with_ledger(std::optional<std::uint64_t> min_slot,
                                                             std::span<const Block> chain, WalkDatabase database,
                                                             std::uint64_t from_index, WalkLedger ledger) {
  std::vector<Block> out;
  auto start = co_await walk_start_block(chain, database, ledger);
  if (!start) co_return out;

  std::unordered_map<std::string_view, const Block*> by_hash;
  by_hash.reserve(chain.size());
  for (const Block& b : chain) by_hash.insert_or_assign(b.hash, &b);

  std::unordered_set<std::string> visited;
  Block current = std::move(*start);
  for (std::uint64_t step = 0; step < kCanonicalWalkMaxSteps; ++step) {
    if (!visited.insert(current.hash).second) break;
    if (block_has_body(current)) out.push_back(current);
    if (current.index <= from_index || (min_slot && current.slot <= *min_slot) ||
        is_null_parent_hash(current.previous_hash)) {
      break;
    }
    std::optional<Block> parent;
    if (auto it = by_hash.find(current.previous_hash); it != by_hash.end()) {
      parent = *it->second;
    }
    if (!parent && ledger) {
      auto stored = co_await walk_ledger_block(ledger, current.index == 0 ? 0 : current.index - 1);
      if (stored && stored->hash == current.previous_hash) parent = std::move(stored);
    }
    if (!parent && database) {
      auto job = [database, wanted = current.previous_hash] { return iterate_ledger_blocks(*database, wanted); };
      parent = co_await runtime::run_blocking(std::move(job));
    }
    if (!parent) {
      report_walk_stop(current);
      break;
    }
    current = std::move(*parent);
  }
  co_return out;
}

runtime::Task<std::vector<Block>> serve_blocks_canonical_walk(std::optional<std::uint64_t> min_slot,
                                                              std::span<const Block> chain, WalkDatabase database,
                                                              std::uint64_t from_index) {
  co_return co_await canonical_walk_with_ledger(min_slot, chain, std::move(database), from_index,
                                                ultra_ledger_handle());
}

runtime::Task<std::unordered_set<std::string>> canonical_hash_set(std::optional<std::uint64_t> min_slot,
                                                                  std::span<const Block> chain, WalkDatabase database,
                                                                  std::uint64_t from_index) {
  auto blocks = co_await serve_blocks_canonical_walk(min_slot, chain, std::move(database), from_index);
  std::unordered_set<std::string> hashes;
  for (Block& b : blocks) hashes.insert(std::move(b.hash));
  co_return hashes;
}

}  // namespace velta::blockchain
