#include "api/block_routes.hpp"

#include <algorithm>
#include <chrono>
#include <span>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "api/block_serve_throttle.hpp"
#include "api/route_frame.hpp"
#include "api/slot_route.hpp"
#include "blockchain/block_json.hpp"
#include "blockchain/state/block_sync.hpp"
#include "blockchain/state/canonical_walk.hpp"
#include "blockchain/state/chain_helpers.hpp"
#include "blockchain/state/window_bodies.hpp"
#include "blockchain/stored_block.hpp"
#include "runtime/blocking_pool.hpp"
#include "storage/block_lookup.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "storage/slot_block_reads.hpp"
#include "util/env.hpp"
#include "util/log.hpp"

namespace velta::api {
namespace {

using blockchain::Block;
using nlohmann::json;

constexpr std::uint64_t kBlockRangeSpan = 10;
constexpr std::uint64_t kBlockServeMaxSpan = 2000;
constexpr std::uint64_t kBlocksRouteMaxSpan = 100;

json block_route_bytes(std::span<const std::uint8_t> bytes) {
  json a = json::array();
  for (auto b : bytes) a.push_back(b);
  return a;
}

json summary_transaction(const std::string& signature, const std::string& from, const std::string& to, u128 amount,
                         std::uint64_t timestamp) {
  return json{{"amount", u128_reply_value(amount)},
              {"from", from},
              {"signature", signature},
              {"timestamp", timestamp},
              {"to", to}};
}

json summary_reply(const std::string& hash, const std::string& parent_hash, const std::string& leader,
                   std::uint64_t index, std::uint64_t slot, std::uint64_t timestamp, json transactions) {
  return json{{"block_height", index},     {"block_time", timestamp}, {"blockhash", hash},
              {"difficulty", 0},           {"leader_pubkey", leader}, {"parent_hash", parent_hash},
              {"size", 0},                 {"slot", slot},            {"transactions", std::move(transactions)},
              {"validator", leader}};
}

// The first and end (exclusive) of a range query: `from`/`start`, `to`/`end`, at most
// `max_span` wide.
std::pair<std::uint64_t, std::uint64_t> serve_range(const QueryMap& query, std::uint64_t max_span) {
  const std::uint64_t first = query_u64(query, "from", "start").value_or(0);
  const std::uint64_t default_end = first > UINT64_MAX - kBlockRangeSpan ? UINT64_MAX : first + kBlockRangeSpan;
  const std::uint64_t cap = first > UINT64_MAX - max_span ? UINT64_MAX : first + max_span;
  return {first, std::min(query_u64(query, "to", "end").value_or(default_end), cap)};
}

// A copy of the window under the read lock (empty when the wait expires; `timed_out` says so),
// and the hashes of the copied blocks whose transactions the window released.
runtime::Task<std::vector<Block>> copy_window(const QuerySources& sources, runtime::Duration timeout, bool& timed_out,
                                              std::unordered_set<std::string>& released) {
  timed_out = false;
  std::vector<Block> out;
  auto chain = sources.chain.chain ? sources.chain.chain() : nullptr;
  if (!chain) co_return out;
  auto guard = co_await chain->try_read_for(timeout);
  if (!guard) {
    timed_out = true;
    co_return out;
  }
  out.assign((*guard)->chain.begin(), (*guard)->chain.end());
  released = blockchain::released_among(**guard, out);
  co_return out;
}

// The served blocks with the transactions the window released, read back from the store.
runtime::Task<std::vector<Block>> served_with_bodies(const QuerySources& sources, std::vector<Block> blocks,
                                                     const std::unordered_set<std::string>& released) {
  std::unordered_set<std::string> wanted;
  for (const Block& b : blocks) {
    if (released.contains(b.hash)) wanted.insert(b.hash);
  }
  std::shared_ptr<const storage::Database> db = sources.database ? sources.database() : nullptr;
  co_return co_await blockchain::with_released_bodies(std::move(db), std::move(blocks), std::move(wanted));
}

runtime::Task<std::vector<Block>> walk_canonical(const QuerySources& sources, std::optional<std::uint64_t> min_slot,
                                                 const std::vector<Block>& window, std::uint64_t from_index) {
  std::shared_ptr<const storage::Database> db = sources.database ? sources.database() : nullptr;
  auto ledger = sources.ledger ? sources.ledger() : nullptr;
  const std::span<const Block> copied(window);
  co_return co_await blockchain::canonical_walk_with_ledger(min_slot, copied, std::move(db), from_index,
                                                            std::move(ledger));
}

std::optional<Block> decode_stored_proposal(const Bytes& bytes) {
  if (auto compact = blockchain::decode_stored_block(bytes)) return std::move(*compact);
  if (auto from_json = blockchain::deserialize_block_json(ByteView(bytes))) return std::move(*from_json);
  return std::nullopt;
}

}  // namespace

json temporal_anchor_reply_value(const std::optional<blockchain::TemporalAnchor>& anchor) {
  if (!anchor) return nullptr;
  json attestations = json::array();
  for (const auto& a : anchor->attestations) {
    attestations.push_back(json{{"local_timestamp_ms", a.local_timestamp_ms},
                                {"signature", block_route_bytes(a.signature)},
                                {"validator", block_route_bytes(a.validator)}});
  }
  return json{{"attestations", std::move(attestations)},
              {"hash", block_route_bytes(anchor->hash)},
              {"previous_hash", block_route_bytes(anchor->previous_hash)},
              {"slot", anchor->slot},
              {"timestamp_ms", anchor->timestamp_ms},
              {"vdf_iterations", anchor->vdf_iterations},
              {"vdf_output", block_route_bytes(anchor->vdf_output)}};
}

json block_summary_reply(const ApiBlockSummary& summary) {
  json txs = json::array();
  for (const auto& tx : *summary.transactions) {
    txs.push_back(summary_transaction(tx.signature, tx.from, tx.to, tx.amount, tx.timestamp));
  }
  return summary_reply(summary.hash, summary.parent_hash, summary.leader_pubkey, summary.index, summary.slot,
                       summary.timestamp, std::move(txs));
}

json block_summary_reply(const Block& block) {
  json txs = json::array();
  for (const auto& tx : block.transactions) {
    txs.push_back(summary_transaction(tx.signature, tx.from, tx.to, tx.amount, tx.timestamp));
  }
  return summary_reply(block.hash, block.parent_hash, block.leader_pubkey, block.index, block.slot, block.timestamp,
                       std::move(txs));
}

json block_full_reply(const Block& block) {
  json offsets = nullptr;
  if (block.execution_group_offsets) offsets = *block.execution_group_offsets;
  json txs = json::array();
  for (const auto& tx : block.transactions) txs.push_back(transaction_reply_value(tx));
  return json{{"difficulty", block.difficulty},
              {"execution_group_offsets", std::move(offsets)},
              {"hash", block.hash},
              {"index", block.index},
              {"is_snapshot_stub", block.is_snapshot_stub},
              {"leader_pubkey", block.leader_pubkey},
              {"parent_hash", block.parent_hash},
              {"poh", block.poh},
              {"previous_hash", block.previous_hash},
              {"signature", block.signature},
              {"slot", block.slot},
              {"state_root", block.state_root ? json(*block.state_root) : json(nullptr)},
              {"temporal_anchor", temporal_anchor_reply_value(block.temporal_anchor)},
              {"tick_count", block.tick_count},
              {"timestamp", block.timestamp},
              {"transactions", std::move(txs)},
              {"tx_root", block.tx_root},
              {"validator", block.leader_pubkey}};
}

runtime::Task<http::Response> handle_get_block(std::uint64_t slot, QuerySources sources) {
  const auto not_found = [slot] {
    return json_reply(json{{"error", fmt::format("Block not found for slot {}", slot)}}, 404);
  };
  // 1. The snapshot gate.
  std::optional<ApiSnapshot> snapshot = sources.snapshot ? sources.snapshot() : std::nullopt;
  if (!snapshot) {
    VLOG_WARN(kApiLogTarget, "[/block/{}] Snapshot cache not ready -- returning 503", slot);
    co_return snapshot_unavailable_reply();
  }
  // 2. The snapshot's recent summaries, oldest first.
  for (const auto& summary : snapshot->recent_blocks) {
    // A summary that holds none of the transactions it counts (released before it was summarized)
    // is not used.
    const bool listed = !summary.transactions->empty() || summary.transaction_count == 0;
    if (summary.slot == slot && summary.materialized && listed) {
      co_return json_reply(block_summary_reply(summary));
    }
  }
  // 3. The window, only when its lock is free at once.
  if (auto chain = sources.chain.chain ? sources.chain.chain() : nullptr) {
    std::optional<json> found;
    if (auto guard = chain->try_read()) {
      for (const Block& b : (*guard)->chain) {
        if (b.slot == slot && is_body_materialized(b)) {
          // Released transactions are read from the store below.
          if (!(*guard)->body_released(b)) found = block_summary_reply(b);
          break;
        }
      }
    }
    if (found) co_return json_reply(*found);
  }
  // 4. The main database.
  std::shared_ptr<storage::Database> db = sources.database ? sources.database() : nullptr;
  if (!db) co_return not_found();
  // 5. The slot read, then 6. the key read.
  auto read_job = [db, slot]() -> std::pair<std::optional<Block>, std::optional<Block>> {
    std::pair<std::optional<Block>, std::optional<Block>> out;
    auto by_slot = storage::read_ledger_blocks_by_slot(db->db(), slot, slot == UINT64_MAX ? slot : slot + 1, 1);
    if (!by_slot.empty()) out.first = std::move(by_slot.front());
    if (!out.first || !is_body_materialized(*out.first)) {
      if (auto keyed = storage::read_stored_block(db->db(), slot)) out.second = std::move(*keyed);
    }
    return out;
  };
  auto stored = co_await runtime::run_blocking(std::move(read_job));
  if (stored.first && is_body_materialized(*stored.first)) co_return json_reply(block_full_reply(*stored.first));
  if (!stored.second || stored.second->slot != slot) co_return not_found();
  if (!stored.second->is_snapshot_stub && !is_body_materialized(*stored.second)) {
    co_return json_reply(json{{"error", fmt::format("Block body not materialized for slot {}", slot)}}, 404);
  }
  co_return json_reply(block_full_reply(*stored.second));
}

runtime::Task<http::Response> handle_blocks_by_height(QueryMap query, std::string remote_ip,
                                                      QuerySources sources, runtime::Duration lock_timeout) {
  // 1. The throttle, before anything else.
  auto permit = acquire_block_serve_permit(remote_ip);
  if (!permit) co_return block_serve_throttled_reply();
  // 2. The range.
  const auto [first, end] = serve_range(query, kBlockServeMaxSpan);
  // 3. The window copy.
  bool timed_out = false;
  std::unordered_set<std::string> released;
  std::vector<Block> window = co_await copy_window(sources, lock_timeout, timed_out, released);
  if (timed_out) VLOG_WARN(kApiLogTarget, "[API] blocks_by_height lock timeout - serving from DB fallback");
  // 4-5. The canonical set, walked back from the tip to the first height.
  std::unordered_set<std::string> canonical;
  if (window.empty() || !window.back().is_snapshot_stub) {
    for (Block& b : co_await walk_canonical(sources, std::nullopt, window, first)) {
      if (!b.is_snapshot_stub) canonical.insert(std::move(b.hash));
    }
  }
  // 6. In-memory candidates by height (the later one wins).
  std::map<std::uint64_t, const Block*> in_memory;
  for (const Block& b : window) {
    if (b.index >= first && b.index < end && is_body_materialized(b) && canonical.count(b.hash)) in_memory[b.index] = &b;
  }
  // 7. Assembly, cut at the first gap.
  auto ledger = sources.ledger ? sources.ledger() : nullptr;
  std::vector<Block> out;
  for (std::uint64_t h = first; h < end; ++h) {
    if (auto it = in_memory.find(h); it != in_memory.end()) {
      out.push_back(*it->second);
      continue;
    }
    bool served = false;
    if (ledger) {
      auto stored = co_await ledger->get_ledger_block(h);
      if (stored) {
        const bool is_canonical = canonical.count(stored->hash) > 0;
        if (stored->index == h && !stored->is_snapshot_stub && is_body_materialized(*stored) && is_canonical) {
          out.push_back(std::move(*stored));
          served = true;
        } else {
          VLOG_WARN(kApiLogTarget,
                    "[API] blocks_by_height: storage key {} contained block index {} (stub={}, canonical={}); treating "
                    "as gap",
                    h, stored->index, stored->is_snapshot_stub, is_canonical);
        }
      }
    }
    if (!served) {
      VLOG_DEBUG(kApiLogTarget, "[API] blocks_by_height: gap at index {} — truncating response at {} blocks", h,
                 out.size());
      break;
    }
    if (h == UINT64_MAX) break;
  }
  // 8. Linkage.
  for (std::size_t i = 1; i < out.size(); ++i) {
    if (out[i].previous_hash != out[i - 1].hash) {
      VLOG_WARN(kApiLogTarget,
                "[API] blocks_by_height non-linked at index {}: block#{} prev={} != prior_hash={} (truncating response)",
                i, out[i].index, blockchain::short_hash(out[i].previous_hash), blockchain::short_hash(out[i - 1].hash));
      out.resize(i);
      break;
    }
  }
  out = co_await served_with_bodies(sources, std::move(out), released);
  VLOG_INFO(kApiLogTarget, "📦 [API] Serving {} blocks by height (requested #{}-#{})", out.size(), first, end);
  co_return http::Response::json(write_blocks_json(out));
}

runtime::Task<http::Response> serve_blocks_by_slot(QueryMap query, std::string remote_ip,
                                                   QuerySources sources, runtime::Duration lock_timeout) {
  static constexpr const char* kLabel = "HTTP /api/blocks_by_slot";
  auto permit = acquire_block_serve_permit(remote_ip);
  if (!permit) co_return block_serve_throttled_reply();
  const auto [first, end] = serve_range(query, kBlockServeMaxSpan);
  std::vector<Block> out;
  if (first < end) {
    bool timed_out = false;
    auto window = std::make_shared<blockchain::ServingChain>();
    window->blocks = co_await copy_window(sources, lock_timeout, timed_out, window->released);
    if (timed_out) VLOG_WARN(kApiLogTarget, "[API] blocks_by_slot lock timeout - serving from DB fallback");
    std::shared_ptr<const storage::Database> db = sources.database ? sources.database() : nullptr;
    out = co_await blockchain::serve_blocks_by_slot(kLabel, first, end, blockchain::kHttpBlockRangeLimit,
                                                    std::move(window), std::move(db),
                                                    sources.ledger ? sources.ledger() : nullptr);
  }
  VLOG_INFO(kApiLogTarget, "📦 [API] Serving {} blocks by slot (requested slot {}-{})", out.size(), first, end);
  co_return http::Response::json(write_blocks_json(out));
}

runtime::Task<http::Response> handle_block_by_hash(QueryMap query, QuerySources sources) {
  auto key = query.find("hash");
  if (key == query.end()) co_return json_reply(json{{"error", "missing ?hash=<block hash hex>"}}, 400);
  const std::string wanted(trim_unicode_space(key->second));
  const auto answer = [](const Block& b) { return http::Response::json(write_blocks_json(std::span(&b, 1))); };

  // 1. The window, newest first, waiting at most 1 s.
  if (auto chain = sources.chain.chain ? sources.chain.chain() : nullptr) {
    std::optional<Block> found;
    if (auto guard = co_await chain->try_read_for(std::chrono::seconds(1))) {
      const auto& window = (*guard)->chain;
      for (auto it = window.rbegin(); it != window.rend(); ++it) {
        if (it->hash == wanted && is_body_materialized(*it)) {
          // Released transactions are read from the store below.
          if (!(*guard)->body_released(*it)) found = *it;
          break;
        }
      }
    }
    if (found) co_return answer(*found);
  }
  // 2. The stored blocks.
  std::shared_ptr<storage::Database> db = sources.database ? sources.database() : nullptr;
  if (db) {
    auto job = [db, wanted] { return storage::get_block_by_hash(*db, wanted); };
    auto stored = co_await runtime::run_blocking(std::move(job));
    if (stored && is_body_materialized(*stored)) co_return answer(*stored);
  }
  // 3. The proposals in memory.
  if (storage::ProposedBlocks* proposed = sources.proposed ? sources.proposed() : nullptr) {
    std::optional<Block> found;
    {
      auto guard = co_await proposed->read();
      for (const auto& [slot, blocks] : *guard) {
        for (const Block& b : blocks) {
          if (b.hash == wanted && is_body_materialized(b)) {
            found = b;
            break;
          }
        }
        if (found) break;
      }
    }
    if (found) co_return answer(*found);
  }
  // 4. The stored proposal.
  if (db) {
    auto job = [db, wanted]() -> std::optional<Block> {
      storage::ColumnFamily cf = db->db().cf(storage::BUFFERED_BLOCKS_CF);
      if (!cf) return std::nullopt;
      auto value = db->db().get(cf, storage::as_bytes(storage::proposal_backup_key(wanted)));
      if (!value || !value->has_value()) return std::nullopt;
      return decode_stored_proposal(**value);
    };
    auto stored = co_await runtime::run_blocking(std::move(job));
    if (stored && stored->hash == wanted && is_body_materialized(*stored)) co_return answer(*stored);
  }
  co_return http::Response::json("[]");
}

runtime::Task<http::Response> blocks_range_handler(QueryMap query, std::string remote_ip,
                                                   QuerySources sources, runtime::Duration lock_timeout) {
  auto permit = acquire_block_serve_permit(remote_ip);
  if (!permit) co_return block_serve_throttled_reply();
  const std::uint64_t from = query_u64(query, "from").value_or(0);
  const std::uint64_t to =
      query_u64(query, "to").value_or(from > UINT64_MAX - kBlockRangeSpan ? UINT64_MAX : from + kBlockRangeSpan);
  auto chain = sources.chain.chain ? sources.chain.chain() : nullptr;
  std::optional<blockchain::ChainReadGuard> guard;
  if (chain) guard = co_await chain->try_read_for(lock_timeout);
  if (!guard) {
    VLOG_ERROR(kApiLogTarget, "⏰ [API] blocks_range_handler timed out waiting for blockchain lock");
    co_return unhandled_rejection_reply();
  }
  const std::uint64_t last = std::min(to, from > UINT64_MAX - kBlocksRouteMaxSpan ? UINT64_MAX : from + kBlocksRouteMaxSpan);
  std::vector<Block> blocks = blockchain::get_blocks_in_slot_range(**guard, from, last);
  auto released = blockchain::released_among(**guard, blocks);
  blocks = co_await served_with_bodies(sources, std::move(blocks), released);
  VLOG_INFO(kApiLogTarget, "📦 [API] Serving {} blocks (range {}-{})", blocks.size(), from, last);
  // The reply is written before the guard, then the permit, is released.
  co_return http::Response::json(write_blocks_json(blocks));
}

void add_block_route_handlers(std::map<std::string, http::Handler>& handlers, const QuerySources& sources) {
  using std::chrono::seconds;
  handlers.try_emplace("GET /block/{slot}", [sources](const http::Request&, const http::PathParams& params) {
    return handle_get_block(parse_query_u64(params.at(0)).value_or(0), sources);
  });
  handlers.try_emplace("GET /api/blocks_by_height", [sources](const http::Request& r, const http::PathParams&) {
    return handle_blocks_by_height(decode_query_map(r.query), r.remote_ip, sources, seconds(2));
  });
  handlers.try_emplace("GET /api/blocks_by_slot", [sources](const http::Request& r, const http::PathParams&) {
    return serve_blocks_by_slot(decode_query_map(r.query), r.remote_ip, sources, seconds(2));
  });
  handlers.try_emplace("GET /api/block_by_hash", [sources](const http::Request& r, const http::PathParams&) {
    return handle_block_by_hash(decode_query_map(r.query), sources);
  });
  handlers.try_emplace("GET /api/blocks", [sources](const http::Request& r, const http::PathParams&) {
    return blocks_range_handler(decode_query_map(r.query), r.remote_ip, sources, seconds(5));
  });
}

}  // namespace velta::api
