#include "blockchain/state/ledger_replay.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "blockchain/genesis_block.hpp"
#include "blockchain/log_target.hpp"
#include "blockchain/state/account_state_check.hpp"
#include "blockchain/state/block_store_readers.hpp"
#include "blockchain/state/chain_helpers.hpp"
#include "blockchain/state/chain_insert.hpp"
#include "blockchain/state/chain_summary.hpp"
#include "runtime/blocking_pool.hpp"
#include "util/duration_format.hpp"
#include "util/log.hpp"

namespace velta::blockchain {
namespace {

struct ReplayIndexRow {
  std::uint64_t index = 0;
  std::uint64_t order = 0;  // read order: a later copy of an index replaces an earlier one
  std::uint64_t slot = 0;
  bool tx_block = false;
};

// What one streaming read of the stores keeps.
struct ReplayCollection {
  std::optional<Block> genesis;
  std::map<std::uint64_t, Block> recent;  // the newest non-zero indexes, at most the ring's size
  std::vector<ReplayIndexRow> rows;       // every stored copy, deduplicated by finish()

  void add(Block&& block) {
    rows.push_back({block.index, rows.size(), block.slot, !block.is_snapshot_stub && !block.transactions.empty()});
    if (block.index == 0) {
      genesis = std::move(block);
      return;
    }
    std::uint64_t index = block.index;
    if (recent.size() >= REPLAY_RING_CAPACITY && index < recent.begin()->first) return;
    recent.insert_or_assign(index, std::move(block));
    if (recent.size() > REPLAY_RING_CAPACITY) recent.erase(recent.begin());
  }

  // One row per index (the last copy read), ascending.
  void finish() {
    std::sort(rows.begin(), rows.end(), [](const ReplayIndexRow& a, const ReplayIndexRow& b) {
      return a.index != b.index ? a.index < b.index : a.order < b.order;
    });
    std::vector<ReplayIndexRow> unique;
    unique.reserve(rows.size());
    for (const auto& row : rows) {
      if (!unique.empty() && unique.back().index == row.index) {
        unique.back() = row;
      } else {
        unique.push_back(row);
      }
    }
    rows = std::move(unique);
  }
};

void reset_replayed_chain(Blockchain& chain) {
  chain.chain.clear();
  chain.slot_positions.clear();
  chain.clear_hash_index();
  chain.latest_block_hash.clear();
  chain.highest_index = 0;
  chain.processed_transactions = 0;
}

}  // namespace

void record_loaded_tip_slot(std::uint64_t slot) {
  LOADED_CHAIN_TIP_SLOT.store(slot);
  VLOG_INFO(kChainLogTarget, "[STARTUP SYNC] Recorded loaded chain tip slot: {}", slot);
}

runtime::Task<Status> replay_ledger_from(const LedgerReplaySources& sources, std::shared_ptr<ChainLock> chain) {
  // 1. Read the stores on the blocking pool (the ledger's copy of an index wins: it is read
  // second), 2. then genesis.
  auto read_stores = [sources]() -> Result<ReplayCollection> {
    ReplayCollection out;
    auto add = [&out](Block&& block) { out.add(std::move(block)); };
    if (auto scanned = scan_blocks_cf(sources.database->db(), "main-db/replay", add); !scanned) {
      return Err(std::move(scanned).error());
    }
    if (sources.ledger && sources.ledger->db) {
      if (auto scanned = scan_blocks_cf(*sources.ledger->db, "darid-arozer/replay", add); !scanned) {
        return Err(std::move(scanned).error());
      }
    }
    if (!out.genesis && sources.genesis) {
      if (auto genesis = sources.genesis()) out.add(std::move(*genesis));
    }
    out.finish();
    return out;
  };
  auto read = co_await runtime::run_blocking(std::move(read_stores));
  if (!read) co_return Err(std::move(read).error());
  ReplayCollection collected = std::move(*read);

  // 3. Figures.
  const std::uint64_t stored = collected.rows.size();
  const std::uint64_t tip_index = collected.rows.empty() ? 0 : collected.rows.back().index;
  std::uint64_t max_slot = 0;
  for (const auto& row : collected.rows) max_slot = std::max(max_slot, row.slot);

  // 4. Account state.
  {
    LedgerFacts facts;
    facts.blocks.reserve(collected.rows.size());
    for (const auto& row : collected.rows) facts.blocks.push_back({row.index, row.slot, row.tx_block});
    if (tip_index == 0) {
      if (collected.genesis) facts.tip_hash = collected.genesis->hash;
    } else if (!collected.recent.empty()) {
      facts.tip_hash = collected.recent.rbegin()->second.hash;
    }
    collected.rows = {};
    if (auto checked = co_await check_startup_account_state(facts, sources.database); !checked) {
      co_return Err(std::move(checked).error());
    }
  }

  // 5. The replay list.
  std::vector<Block> list;
  list.reserve(collected.recent.size() + 1);
  if (stored > REPLAY_RING_CAPACITY) {
    if (collected.genesis) {
      list.push_back(std::move(*collected.genesis));
    } else if (sources.genesis) {
      if (auto genesis = sources.genesis()) list.push_back(std::move(*genesis));
    }
    auto it = collected.recent.begin();
    if (collected.recent.size() > REPLAY_RING_CAPACITY - 1) std::advance(it, collected.recent.size() - (REPLAY_RING_CAPACITY - 1));
    for (; it != collected.recent.end(); ++it) list.push_back(std::move(it->second));
    VLOG_INFO(kChainLogTarget,
              "[LEDGER-REPLAY] Stored {} blocks through index {} / slot {}; replaying {} recent blocks (ring cap {}).",
              stored, tip_index, max_slot, list.size(), REPLAY_RING_CAPACITY);
  } else {
    if (collected.genesis) list.push_back(std::move(*collected.genesis));
    for (auto& [index, block] : collected.recent) list.push_back(std::move(block));
    VLOG_INFO(kChainLogTarget, "[LEDGER-REPLAY] Replaying {} stored blocks through index {} / slot {}.", list.size(),
              tip_index, max_slot);
  }
  collected = {};
  if (list.empty()) co_return Status{};

  // 6. Reset, then push in chunks.
  {
    auto w = co_await chain->write();
    reset_replayed_chain(*w);
  }
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t replayed = 0;
  std::uint64_t last_slot = 0;
  std::uint64_t foreign_parents = 0;
  auto executor = co_await boost::asio::this_coro::executor;
  for (std::size_t begin = 0; begin < list.size(); begin += REPLAY_CHUNK_BLOCKS) {
    const std::size_t end = std::min(list.size(), begin + REPLAY_CHUNK_BLOCKS);
    {
      auto w = co_await chain->write();
      for (std::size_t i = begin; i < end; ++i) {
        const std::uint64_t slot = list[i].slot;
        if (push_block_unchecked(w, std::move(list[i]))) ++foreign_parents;
        w->current_slot = std::max(w->current_slot, slot);
        last_slot = std::max(last_slot, slot);
        ++replayed;
      }
      CACHED_CHAIN_HEIGHT.store(latest_block_index(w));
      refresh_cached_chain_tip(w);
    }
    if (replayed == list.size() || replayed % REPLAY_PROGRESS_INTERVAL == 0) {
      VLOG_INFO(kChainLogTarget,
                "[LEDGER-REPLAY] Progress {}/{} blocks (last_slot={}, foreign_parent_count={}, elapsed={})", replayed,
                list.size(), last_slot, foreign_parents,
                util::format_duration(std::chrono::steady_clock::now() - started));
    }
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
  }

  // 7. Finish.
  const std::uint64_t loaded_slot = std::max(max_slot, last_slot);
  record_loaded_tip_slot(loaded_slot);
  if (max_slot > last_slot) {
    auto w = co_await chain->write();
    w->current_slot = std::max(w->current_slot, max_slot);
    refresh_cached_chain_tip(w);
  }
  VLOG_INFO(kChainLogTarget,
            "[LEDGER-REPLAY] Complete: replayed {} of {} stored blocks, max_slot={}, foreign_parent_count={}, "
            "elapsed={}",
            replayed, stored, loaded_slot, foreign_parents,
            util::format_duration(std::chrono::steady_clock::now() - started));
  co_return Status{};
}

runtime::Task<Status> replay_ledger(std::shared_ptr<const storage::Database> database, std::shared_ptr<ChainLock> chain) {
  LedgerReplaySources sources;
  sources.database = std::move(database);
  sources.ledger = ultra_ledger_handle();
  sources.genesis = []() -> std::optional<Block> { return compute_genesis_hash(); };
  co_return co_await replay_ledger_from(sources, std::move(chain));
}

}  // namespace velta::blockchain
