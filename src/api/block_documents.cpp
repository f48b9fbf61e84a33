#include "api/block_documents.hpp"

#include <nlohmann/json.hpp>

#include "api/block_routes.hpp"
#include "api/node_status.hpp"
#include "api/route_frame.hpp"
#include "api/slot_progress.hpp"
#include "api/slot_route.hpp"
#include "blockchain/block_json.hpp"
#include "runtime/blocking_pool.hpp"
#include "storage/block_lookup.hpp"
#include "storage/slot_block_reads.hpp"
#include "sync/slot_clock.hpp"
#include "util/log.hpp"

namespace velta::api {
namespace {

using blockchain::Block;
using nlohmann::json;

constexpr std::uint64_t kInfoSlotsPerEpoch = 172'800;
constexpr std::uint64_t kAdvertisedTps = 65'000;
constexpr double kLatestBlockTime = 0.2;

json block_lookup_document(std::uint64_t height, const std::string& hash, const std::string& leader,
                           const std::string& parent, std::uint64_t slot, const char* source, std::uint64_t timestamp,
                           std::uint64_t transactions) {
  return json{{"block_height", height}, {"hash", hash},     {"leader", leader},
              {"parent_hash", parent},  {"slot", slot},     {"source", source},
              {"timestamp", timestamp}, {"transactions", transactions}};
}

http::Response block_not_found_reply() {
  return json_reply(json{{"error", "Block not found in Memory or Disk"}}, 404);
}

}  // namespace

json blockchain_info_document(const ApiSnapshot& s, std::uint64_t slot_ms) {
  return json{{"block_height", s.height},
              {"block_time", static_cast<double>(slot_ms) / 1000.0},
              {"chain_id", "velta-mainnet"},
              {"consensus", "Vornic BFT + PoH"},
              {"epoch", s.current_slot / kInfoSlotsPerEpoch},
              {"features", {"proof_of_history", "proof_of_stake", "smart_contracts", "fast_finality", "sharding"}},
              {"last_block_slot", s.tip_slot},
              {"slot_in_epoch", s.current_slot % kInfoSlotsPerEpoch},
              {"slot_progress", build_slot_progress(s.current_slot, s.height, s.tip_slot, s.finalized_slot)},
              {"tps", kAdvertisedTps}};
}

http::Response blockchain_info_reply(const std::optional<ApiSnapshot>& snapshot, std::uint64_t slot_ms) {
  if (!snapshot) {
    VLOG_WARN(kProductionApisLogTarget, "[/blockchain/info] Snapshot cache not ready -- returning 503");
    return snapshot_unavailable_reply();
  }
  return json_reply(blockchain_info_document(*snapshot, slot_ms));
}

http::Response latest_block_summary_reply(const std::optional<ApiSnapshot>& snapshot) {
  if (!snapshot) return json_reply(json{{"error", "Snapshot cache not ready"}}, 503);
  const ApiBlockSummary* chosen = nullptr;
  for (const ApiBlockSummary& b : snapshot->recent_blocks) {
    if (chosen == nullptr || b.index > chosen->index || (b.index == chosen->index && b.slot >= chosen->slot)) {
      chosen = &b;
    }
  }
  if (chosen == nullptr) return json_reply(json{{"error", "No blocks found"}}, 404);
  return json_reply(json{{"block_height", chosen->index},
                         {"block_time", kLatestBlockTime},
                         {"hash", chosen->hash},
                         {"leader", chosen->leader_pubkey},
                         {"parent_hash", chosen->parent_hash},
                         {"slot", chosen->slot},
                         {"timestamp", chosen->timestamp},
                         {"transactions", chosen->transaction_count}});
}

runtime::Task<http::Response> get_block_by_number(std::uint64_t n, QuerySources sources) {
  // 1. The snapshot's recent summaries, oldest first; no warning when it is unavailable.
  if (std::optional<ApiSnapshot> snapshot = sources.snapshot ? sources.snapshot() : std::nullopt) {
    for (const ApiBlockSummary& b : snapshot->recent_blocks) {
      if (b.materialized && (b.index == n || b.slot == n)) {
        co_return json_reply(block_lookup_document(b.index, b.hash, b.leader_pubkey, b.parent_hash, b.slot, "memory",
                                                   b.timestamp, b.transaction_count));
      }
    }
  }
  // 2. The block stored at slot n; a read error counts as no block.
  std::shared_ptr<storage::Database> db = sources.database ? sources.database() : nullptr;
  if (!db) co_return block_not_found_reply();
  auto read_job = [db, n]() -> std::optional<Block> {
    auto found = storage::read_ledger_blocks_by_slot(db->db(), n, n == UINT64_MAX ? n : n + 1, 1);
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
  };
  std::optional<Block> stored = co_await runtime::run_blocking(std::move(read_job));
  if (!stored || !is_body_materialized(*stored)) co_return block_not_found_reply();
  co_return json_reply(block_lookup_document(stored->index, stored->hash, stored->leader_pubkey, stored->previous_hash,
                                             stored->slot, "disk", stored->timestamp, stored->transactions.size()));
}

http::Response latest_block_reply(const Result<std::optional<Block>>& latest) {
  if (!latest) {
    VLOG_ERROR(kApiLogTarget, "Failed to fetch latest block: {}", latest.error());
    return http::standard_rejection_reply(http::Rejection{});
  }
  if (!*latest) return json_reply(json{{"error", "No latest block found"}}, 404);
  return http::Response::json(blockchain::serialize_block_json(**latest));
}

runtime::Task<http::Response> get_latest_block_reply(LatestBlockRead read) {
  auto latest = co_await runtime::run_blocking(std::move(read));
  co_return latest_block_reply(latest);
}

LatestBlockRead process_latest_block_read() {
  return [] { return storage::get_latest_block(); };
}

void add_block_document_handlers(std::map<std::string, http::Handler>& handlers, const QuerySources& sources,
                                 LatestBlockRead latest) {
  handlers.try_emplace("GET /blockchain/info",
                       [sources](const http::Request&, const http::PathParams&) -> runtime::Task<http::Response> {
                         auto snapshot = sources.snapshot ? sources.snapshot() : std::nullopt;
                         co_return blockchain_info_reply(snapshot, sync::slot_duration_ms());
                       });
  handlers.try_emplace("GET /blocks/latest",
                       [sources](const http::Request&, const http::PathParams&) -> runtime::Task<http::Response> {
                         co_return latest_block_summary_reply(sources.snapshot ? sources.snapshot() : std::nullopt);
                       });
  handlers.try_emplace("GET /blocks/{slot}", [sources](const http::Request&, const http::PathParams& params) {
    return get_block_by_number(parse_query_u64(params.at(0)).value_or(0), sources);
  });
  const http::Handler latest_handler = [latest](const http::Request&, const http::PathParams&) {
    return get_latest_block_reply(latest);
  };
  handlers.try_emplace("GET /block/latest", latest_handler);
  handlers.try_emplace("ANY /latest-block", latest_handler);
}

}  // namespace velta::api
