#include "api/sync_status_route.hpp"

#include <nlohmann/json.hpp>

#include "api/api_snapshot.hpp"
#include "api/route_frame.hpp"
#include "runtime/timer.hpp"

namespace velta::api {
namespace {

using nlohmann::json;

constexpr std::uint64_t kSyncThresholdSlots = 4;
constexpr std::uint64_t kSyncThresholdBlocks = 2;

runtime::Task<std::string> lone_node_check_once(ChainSources chain_sources, PeerStatusCountsReading counts) {
  std::uint64_t slot = 0;
  std::uint64_t height = 0;
  bool read = false;
  if (auto chain = chain_sources.chain ? chain_sources.chain() : nullptr) {
    if (auto guard = co_await chain->try_read_for(kLoneSyncChainWait)) {
      const blockchain::Blockchain& c = **guard;
      slot = c.chain.empty() ? 0 : c.chain.back().slot;
      height = chain_block_height(c);
      read = true;
    }
  }
  if (!read) {
    slot = last_block_slot_mark();
    height = cached_block_height();
  }
  co_return json{{"block_height", height},
                 {"blocks_behind", 0},
                 {"current_slot", slot},
                 {"is_synced", true},
                 {"max_peer_block_height", height},
                 {"max_peer_slot", slot},
                 {"peer_status_age_secs", counts.age_secs},
                 {"peer_status_candidates", counts.candidates},
                 {"peer_status_responses", counts.responses},
                 {"slots_behind", 0},
                 {"sync_percentage", 100.0},
                 {"sync_threshold_blocks", kSyncThresholdBlocks},
                 {"sync_threshold_slots", kSyncThresholdSlots},
                 {"trust_mode", inactive_trust_mode()}}
      .dump();
}

}  // namespace

json inactive_trust_mode() {
  return json{{"active", false},
              {"consecutive_mismatches", 0},
              {"last_mode", "none"},
              {"needs_reconciliation", false},
              {"total_mismatches", 0}};
}

SyncStatusCheck lone_node_sync_check(ChainSources chain, std::function<PeerStatusCountsReading()> counts) {
  return [chain = std::move(chain), counts = std::move(counts)]() -> runtime::Task<std::string> {
    return lone_node_check_once(chain, counts ? counts() : PeerStatusCountsReading{});
  };
}

runtime::Task<http::Response> handle_sync_status(const NetworkReportSources& sources) {
  if (sources.sync_check) {
    auto document = co_await runtime::with_timeout(sources.sync_check(), kSyncStatusBound);
    if (document) co_return http::Response::json(std::move(*document));
  }
  const std::int64_t now = sources.status.now_secs ? sources.status.now_secs() : 0;
  co_return json_reply(json{{"status", "timeout"}, {"timestamp", now}, {"warning", "sync_status_timeout"}});
}

http::Handler sync_status_handler(NetworkReportSources sources) {
  return [sources = std::move(sources)](const http::Request&, const http::PathParams&) -> runtime::Task<http::Response> {
    co_return co_await handle_sync_status(sources);
  };
}

}  // namespace velta::api
