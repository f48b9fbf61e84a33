#include "api/chain_routes.hpp"

#include <algorithm>
#include <chrono>
#include <span>

#include <nlohmann/json.hpp>

#include "api/canonical_anchor.hpp"
#include "api/route_frame.hpp"
#include "api/slot_route.hpp"
#include "blockchain/block_json.hpp"
#include "blockchain/block_predicates.hpp"
#include "blockchain/state/canonical_walk.hpp"
#include "blockchain/state/window_bodies.hpp"
#include "blockchain/state/chain_state.hpp"
#include "genesis/manifest_checks.hpp"
#include "runtime/blocking_pool.hpp"
#include "storage/block_lookup.hpp"
#include "util/log.hpp"

namespace velta::api {
namespace {

using blockchain::Block;
using nlohmann::json;

constexpr std::uint64_t kChainInfoFallbackSpan = 4096;

std::uint64_t chain_saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// The engine's finalized slot clamped to `last_block_slot` and its recorded hash (read only
// when `with_hash`); 0 and empty without an engine or when its lock stays busy 200 ms.
runtime::Task<EngineFinality> chain_info_finality(const QuerySources& sources, std::uint64_t last_block_slot,
                                                  bool with_hash) {
  EngineFinality out;
  auto engine = sources.chain.engine ? sources.chain.engine() : nullptr;
  if (!engine) co_return out;
  auto guard = co_await engine->try_read_for(std::chrono::milliseconds(200));
  if (!guard) co_return out;
  auto& e = const_cast<vornic::VornicBft&>(**guard);
  out.slot = std::min(co_await vornic_finalized_slot(e), last_block_slot);
  if (out.slot != 0 && with_hash) out.hash = (co_await vornic_finalized_hash(e, out.slot)).value_or("");
  co_return out;
}

}  // namespace

runtime::Task<http::Response> handle_chain_info(QuerySources sources, runtime::Duration lock_timeout) {
  auto chain = sources.chain.chain ? sources.chain.chain() : nullptr;
  std::optional<blockchain::ChainReadGuard> guard;
  if (chain) guard = co_await chain->try_read_for(lock_timeout);
  if (guard) {
    const blockchain::Blockchain& c = **guard;
    const std::uint64_t block_height = chain_block_height(c);
    store_cached_block_height(block_height);
    blockchain::raise_to(blockchain::HIGHEST_BLOCK_INDEX, block_height);
    const std::uint64_t lowest_index = c.chain.empty() ? 0 : c.chain.front().index;
    const std::uint64_t lowest_slot = c.chain.empty() ? 0 : c.chain.front().slot;
    const std::uint64_t last_block_slot = c.chain.empty() ? 0 : c.chain.back().slot;
    const std::uint64_t chain_len = c.chain.size();
    const std::uint64_t current_slot = c.current_slot;
    std::vector<Block> window = blockchain::chain_lineage_copy(c);
    guard.reset();

    EngineFinality finality = co_await chain_info_finality(sources, last_block_slot, true);
    std::string finalized_hash;
    std::shared_ptr<const storage::Database> db = sources.database ? sources.database() : nullptr;
    if (finality.slot > 0 && !finality.hash.empty() && db) {
      auto ledger = sources.ledger ? sources.ledger() : nullptr;
      const std::span<const Block> copied(window);
      auto walked = co_await blockchain::canonical_walk_with_ledger(finality.slot, copied, db, 0, std::move(ledger));
      auto it = std::find_if(walked.begin(), walked.end(),
                             [&](const Block& b) { return b.slot == finality.slot && !b.is_snapshot_stub; });
      if (it == walked.end()) {
        VLOG_WARN(kApiLogTarget,
                  "[/api/chain_info] Suppressing finalized hash at slot {}: no canonical materialized block on local "
                  "tip path",
                  finality.slot);
      } else if (it->hash != finality.hash) {
        VLOG_WARN(kApiLogTarget, "[/api/chain_info] Suppressing non-canonical finalized hash at slot {}: bft={} canonical={}",
                  finality.slot, blockchain::short_hash(finality.hash), blockchain::short_hash(it->hash));
      } else {
        finalized_hash = finality.hash;
      }
    }
    co_return json_reply(json{{"block_height", block_height},
                              {"chain_len", chain_len},
                              {"commit_cursor_slot", last_block_slot},
                              {"current_slot", current_slot},
                              {"finalized_hash", finalized_hash},
                              {"finalized_slot", finality.slot},
                              {"last_block_slot", last_block_slot},
                              {"local_finalized_marker", finality.slot},
                              {"lowest_available_index", lowest_index},
                              {"lowest_available_slot", lowest_slot},
                              {"lowest_in_memory", lowest_index}});
  }

  VLOG_WARN(kApiLogTarget, "⚠️ [/api/chain_info] Timed out acquiring blockchain read lock; serving cached fallback");
  const std::uint64_t slot_manager_slot =
      sources.chain.runtime_slot ? sources.chain.runtime_slot().value_or(0) : 0;
  const std::uint64_t highest_slot = blockchain::HIGHEST_BLOCK_SLOT.load();
  storage::LatestBlockSources latest_sources;
  latest_sources.proposed = sources.proposed ? sources.proposed() : nullptr;
  if (auto ledger = sources.ledger ? sources.ledger() : nullptr) latest_sources.ledger = ledger->db;
  latest_sources.main = sources.database ? sources.database() : nullptr;
  auto latest_job = [latest_sources] { return storage::get_latest_block(latest_sources); };
  auto latest = co_await runtime::run_blocking(std::move(latest_job));
  const std::uint64_t latest_index = latest && *latest ? (**latest).index : 0;
  const std::uint64_t latest_slot = latest && *latest ? (**latest).slot : 0;
  const std::uint64_t block_height = std::max(latest_index, blockchain::HIGHEST_BLOCK_INDEX.load());
  const std::uint64_t last_block_slot = std::max(latest_slot, highest_slot);
  const EngineFinality finality = co_await chain_info_finality(sources, last_block_slot, false);
  const std::uint64_t lowest_index = chain_saturating_sub(block_height, kChainInfoFallbackSpan);
  const std::uint64_t chain_len =
      block_height > 0 ? block_height - lowest_index + 1 : (last_block_slot > 0 ? 1 : 0);
  co_return json_reply(
      json{{"block_height", block_height},
           {"chain_len", chain_len},
           {"commit_cursor_slot", std::max({highest_slot, latest_slot, finality.slot})},
           {"current_slot", slot_manager_slot},
           {"fallback", true},
           {"fallback_reason", "lock_timeout"},
           {"finalized_hash", ""},
           {"finalized_slot", std::min(finality.slot, last_block_slot)},
           {"last_block_slot", last_block_slot},
           {"local_finalized_marker", sources.local_finalized_marker ? sources.local_finalized_marker() : 0},
           {"lowest_available_index", lowest_index},
           {"lowest_available_slot", chain_saturating_sub(last_block_slot, kChainInfoFallbackSpan)},
           {"lowest_in_memory", lowest_index}});
}

http::Response handle_block_height(const QuerySources& sources) {
  auto snapshot = sources.snapshot ? sources.snapshot() : std::nullopt;
  if (!snapshot) return json_reply(json{{"block_height", 0}, {"error", "cache_not_ready"}});
  return json_reply(json{{"block_height", snapshot->height}});
}

http::Response handle_blockchain_slot(const QuerySources& sources) {
  auto snapshot = sources.snapshot ? sources.snapshot() : std::nullopt;
  if (!snapshot) return json_reply(json{{"error", "cache_not_ready"}, {"slot", 0}});
  return json_reply(json{{"slot", snapshot->current_slot}});
}

http::Response handle_blockchain_supply(const QuerySources& sources) {
  auto snapshot = sources.snapshot ? sources.snapshot() : std::nullopt;
  if (!snapshot) return json_reply(json{{"burned", 0}, {"circulating", 0}, {"error", "cache_not_ready"}, {"total", 0}});
  const u128 circulating = snapshot->balance_total;
  const u128 total = std::max(circulating, u128{genesis::MAX_SUPPLY});
  return json_reply(json{{"burned", u128_reply_value(total - circulating)},
                         {"circulating", u128_reply_value(circulating)},
                         {"total", u128_reply_value(total)}});
}

runtime::Task<http::Response> handle_recent_blockhash(QuerySources sources) {
  const AnchorStore store = AnchorStore::over(sources.database ? sources.database() : nullptr);
  const AnchorSearch found = co_await search_canonical_anchor(sources.chain, store, std::chrono::milliseconds(200));
  if (found.anchor) {
    const std::uint64_t slot = found.anchor->slot;
    const std::uint64_t last_valid = slot > UINT64_MAX - HASH_LIFETIME_SLOTS ? UINT64_MAX : slot + HASH_LIFETIME_SLOTS;
    co_return json_reply(json{{"last_valid_slot", last_valid}, {"recent_blockhash", found.anchor->hash}});
  }
  VLOG_WARN(kApiLogTarget, "[/recent_blockhash] No canonical block hash within HASH_LIFETIME_SLOTS={} of slot {}; returning 503",
            HASH_LIFETIME_SLOTS, found.current_slot);
  co_return json_reply(json{{"current_slot", found.current_slot},
                            {"detail", "node has no canonical block within HASH_LIFETIME_SLOTS of realtime; retry shortly"},
                            {"error", "no_recent_blockhash_available"}},
                       503);
}

runtime::Task<http::Response> handle_recent_blocks(std::map<std::string, std::string> query,
                                                   QuerySources sources, runtime::Duration lock_timeout) {
  const std::uint64_t limit = query_u64(query, "limit").value_or(10);
  auto chain = sources.chain.chain ? sources.chain.chain() : nullptr;
  std::optional<blockchain::ChainReadGuard> guard;
  if (chain) guard = co_await chain->try_read_for(lock_timeout);
  if (!guard) {
    VLOG_WARN(kApiLogTarget, "⚠️ [/recent_blocks] Blockchain lock >500ms; returning empty");
    co_return json_reply(json{{"blocks", json::array()}, {"requested_limit", limit}, {"status", "busy"}, {"total_blocks", 0}});
  }
  const auto& window = (*guard)->chain;
  const std::uint64_t n = window.size();
  const std::uint64_t first = limit >= n ? 0 : n - limit;
  std::vector<Block> listed(window.begin() + static_cast<std::ptrdiff_t>(first), window.end());
  auto released = blockchain::released_among(**guard, listed);
  guard.reset();
  // Sizes count the transactions the window released too.
  std::shared_ptr<const storage::Database> db = sources.database ? sources.database() : nullptr;
  listed = co_await blockchain::with_released_bodies(std::move(db), std::move(listed), std::move(released));
  json blocks = json::array();
  for (std::uint64_t i = first; i < n; ++i) {
    const Block& b = listed[i - first];
    blocks.push_back(json{{"hash", b.hash},
                          {"height", i},
                          {"index", b.index},
                          {"leader_pubkey", b.leader_pubkey},
                          {"parent_hash", b.parent_hash},
                          {"size", blockchain::serialize_block_json(b).size()},
                          {"slot", b.slot},
                          {"timestamp", b.timestamp},
                          {"transaction_count", b.transactions.size()},
                          {"validator", b.validator}});
  }
  co_return json_reply(json{{"blocks", std::move(blocks)}, {"requested_limit", limit}, {"total_blocks", n}});
}

void add_chain_route_handlers(std::map<std::string, http::Handler>& handlers, const QuerySources& sources) {
  using std::chrono::seconds;
  handlers.try_emplace("GET /api/chain_info", [sources](const http::Request&, const http::PathParams&) {
    return handle_chain_info(sources, seconds(2));
  });
  handlers.try_emplace("GET /blockchain/block_height", [sources](const http::Request&, const http::PathParams&) {
    return ready_response(handle_block_height(sources));
  });
  handlers.try_emplace("GET /blockchain/slot", [sources](const http::Request&, const http::PathParams&) {
    return ready_response(handle_blockchain_slot(sources));
  });
  handlers.try_emplace("GET /blockchain/supply", [sources](const http::Request&, const http::PathParams&) {
    return ready_response(handle_blockchain_supply(sources));
  });
  for (const char* key : {"GET /blockchain/recent_blockhash", "GET /recent_blockhash"}) {
    handlers.try_emplace(key, [sources](const http::Request&, const http::PathParams&) {
      return handle_recent_blockhash(sources);
    });
  }
  handlers.try_emplace("GET /recent_blocks", [sources](const http::Request& r, const http::PathParams&) {
    return handle_recent_blocks(decode_query_map(r.query), sources, seconds(2));
  });
}

}  // namespace velta::api
