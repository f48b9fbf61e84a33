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
#include "sync/sync_lease.hpp"
#include "util/duration_format.hpp"
#include "util/log.hpp"

namespace velta::blockchain {
namespace {

// Where the copy of an index that the replay keeps was read.
enum class ReplaySource : std::uint8_t { main_database, ledger, compiled_genesis };

struct ReplayIndexRow {
  std::uint64_t index = 0;
  std::uint64_t order = 0;  // read order: a later copy of an index replaces an earlier one
  std::uint64_t slot = 0;
  bool tx_block = false;
  bool snapshot_stub = false;
  ReplaySource source = ReplaySource::main_database;
  std::string key;  // the record's key in its store's blocks family
};

// What one streaming read of the stores keeps.
struct ReplayCollection {
  std::optional<Block> genesis;
  std::map<std::uint64_t, Block> recent;  // the newest non-zero indexes, at most the ring's size
  std::vector<ReplayIndexRow> rows;       // every stored copy, deduplicated by finish()

  void add(Block&& block, ReplaySource source, std::string_view key) {
    rows.push_back({block.index, rows.size(), block.slot, !block.is_snapshot_stub && !block.transactions.empty(),
                    block.is_snapshot_stub, source, std::string(key)});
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
    for (auto& row : rows) {
      if (!unique.empty() && unique.back().index == row.index) {
        unique.back() = std::move(row);
      } else {
        unique.push_back(std::move(row));
      }
    }
    rows = std::move(unique);
  }
};

// The incremental account replay reads each stored block a second time, from where the
// replay's copy of its index came.
struct ReplayRowLocations {
  std::vector<std::pair<ReplaySource, std::string>> rows;
  std::optional<Block> genesis;
};

runtime::Task<Result<Block>> load_replay_row(std::shared_ptr<const ReplayRowLocations> locations,
                                             LedgerReplaySources sources, std::size_t row) {
  const auto& [source, key] = locations->rows.at(row);
  if (source == ReplaySource::compiled_genesis) {
    if (locations->genesis) co_return *locations->genesis;
    co_return Err(std::string("the genesis block is not available"));
  }
  auto read = [source, key, sources]() -> Result<std::optional<Block>> {
    if (source == ReplaySource::ledger) return read_block_record(*sources.ledger->db, key);
    return read_block_record(sources.database->db(), key);
  };
  auto block = co_await runtime::run_blocking(std::move(read));
  if (!block) co_return Err(std::move(block).error());
  if (!*block) co_return Err(fmt::format("stored block record {} disappeared during the replay", key));
  co_return std::move(**block);
}

}  // namespace

runtime::Task<Status> replay_ledger_from(const LedgerReplaySources& sources, std::shared_ptr<ChainLock> chain) {
  // 1. Read the stores on the blocking pool (the ledger's copy of an index wins: it is read
  // second), 2. then genesis.
  auto read_stores = [sources]() -> Result<ReplayCollection> {
    ReplayCollection out;
    auto add_main = [&out](Block&& block, std::string_view key) {
      out.add(std::move(block), ReplaySource::main_database, key);
    };
    if (auto scanned = scan_blocks_cf(sources.database->db(), "main-db/replay", add_main); !scanned) {
      return Err(std::move(scanned).error());
    }
    if (sources.ledger && sources.ledger->db) {
      auto add_ledger = [&out](Block&& block, std::string_view key) {
        out.add(std::move(block), ReplaySource::ledger, key);
      };
      if (auto scanned = scan_blocks_cf(*sources.ledger->db, "darid-arozer/replay", add_ledger); !scanned) {
        return Err(std::move(scanned).error());
      }
    }
    if (!out.genesis && sources.genesis) {
      if (auto genesis = sources.genesis()) out.add(std::move(*genesis), ReplaySource::compiled_genesis, {});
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
    auto locations = std::make_shared<ReplayRowLocations>();
    locations->rows.reserve(collected.rows.size());
    for (auto& row : collected.rows) {
      facts.blocks.push_back({row.index, row.slot, row.tx_block, row.snapshot_stub});
      locations->rows.emplace_back(row.source, std::move(row.key));
    }
    if (tip_index == 0) {
      if (collected.genesis) facts.tip_hash = collected.genesis->hash;
    } else if (!collected.recent.empty()) {
      facts.tip_hash = collected.recent.rbegin()->second.hash;
    }
    collected.rows = {};
    if (collected.genesis) locations->genesis = *collected.genesis;
    IncrementalReplayServices replay;
    replay.chain = chain;
    replay.execute = sources.execute_block;
    replay.load_block = [locations = std::shared_ptr<const ReplayRowLocations>(std::move(locations)),
                         sources](std::size_t row) { return load_replay_row(locations, sources, row); };
    if (auto checked = co_await check_startup_account_state(facts, sources.database, replay); !checked) {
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
    reset_chain_for_replay(w);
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
  sync::record_loaded_chain_tip_slot(loaded_slot);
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

runtime::Task<Status> replay_ledger(std::shared_ptr<const storage::Database> database, std::shared_ptr<ChainLock> chain,
                                    ReplayBlockExecutor execute_block) {
  LedgerReplaySources sources;
  sources.execute_block = std::move(execute_block);
  sources.database = std::move(database);
  sources.ledger = ultra_ledger_handle();
  sources.genesis = []() -> std::optional<Block> { return compute_genesis_hash(); };
  co_return co_await replay_ledger_from(sources, std::move(chain));
}

}  // namespace velta::blockchain
