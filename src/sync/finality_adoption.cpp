#include "sync/finality_adoption.hpp"

#include <limits>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "sync/history_source.hpp"
#include "sync/peer_probes.hpp"
#include "sync/sync_http_client.hpp"
#include "util/log.hpp"

namespace velta::sync {
namespace {

constexpr auto kAdoptionClientTimeout = std::chrono::seconds(5);
constexpr std::string_view kZeroHash = "0000000000000000000000000000000000000000000000000000000000000000";

struct PeerFinality {
  std::uint64_t slot = 0;
  std::string hash;
};

// The peer's finalized slot and hash from its /api/chain_info; nothing (logged at debug) when
// it cannot be read, and nothing silently without a nonzero unsigned finalized_slot.
runtime::Task<std::optional<PeerFinality>> peer_finality(std::string peer, std::string context) {
  auto client = http_sync_client(kAdoptionClientTimeout);
  if (!client) {
    VLOG_DEBUG(kSyncLogTarget, "[FIN-ADOPTION] Could not build HTTP client for {} ({}): {}", peer, context, client.error());
    co_return std::nullopt;
  }
  const std::string url = "http://" + peer + "/api/chain_info";
  auto response = co_await sync_http_get(*client, url);
  if (!response) {
    VLOG_DEBUG(kSyncLogTarget, "[FIN-ADOPTION] Could not query {} ({}): {}", url, context, response.error());
    co_return std::nullopt;
  }
  if (!response->success()) {
    VLOG_DEBUG(kSyncLogTarget, "[FIN-ADOPTION] Peer {} returned HTTP {} for chain_info ({})", peer, response->status(),
               context);
    co_return std::nullopt;
  }
  auto body = co_await response->read_body(kProbeBodyLimit);
  if (!body) {
    VLOG_DEBUG(kSyncLogTarget, "[FIN-ADOPTION] Could not parse chain_info from {} ({}): {}", peer, context, body.error());
    co_return std::nullopt;
  }
  nlohmann::json document = nlohmann::json::parse(*body, nullptr, false);
  if (document.is_discarded()) {
    VLOG_DEBUG(kSyncLogTarget, "[FIN-ADOPTION] Could not parse chain_info from {} ({}): {}", peer, context,
               "invalid JSON");
    co_return std::nullopt;
  }
  if (!document.is_object()) co_return std::nullopt;
  auto slot = document.find("finalized_slot");
  if (slot == document.end() || !slot->is_number_unsigned() || slot->get<std::uint64_t>() == 0) co_return std::nullopt;
  PeerFinality out{slot->get<std::uint64_t>(), {}};
  if (auto hash = document.find("finalized_hash"); hash != document.end() && hash->is_string()) {
    out.hash = hash->get<std::string>();
  }
  co_return out;
}

}  // namespace

runtime::Task<bool> finality_adoption(std::string peer, std::string context,
                                      std::shared_ptr<blockchain::ChainLock> chain, SyncRepairSources sources) {
  auto reported = co_await peer_finality(peer, context);
  if (!reported) co_return false;
  if (!sources.engine_present || !sources.engine_present() || !sources.engine_finalized) co_return false;
  auto engine_finalized = co_await sources.engine_finalized();
  if (!engine_finalized) co_return false;
  const std::uint64_t local_finalized = engine_finalized->slot;

  std::optional<SlotHash> anchor;
  {
    auto guard = co_await chain->read();
    const auto& blocks = guard->chain;
    if (blocks.empty()) co_return false;
    const std::uint64_t capped = std::min(reported->slot, blocks.back().slot);
    if (capped == 0 || capped <= local_finalized) co_return false;
    std::unordered_map<std::string_view, std::size_t> by_hash;
    by_hash.reserve(blocks.size());
    for (std::size_t i = 0; i < blocks.size(); ++i) by_hash[blocks[i].hash] = i;
    std::size_t at = blocks.size() - 1;
    for (std::uint64_t steps = 0; steps < kAdoptionWalkLimit; ++steps) {
      const auto& block = blocks[at];
      if (!block.is_snapshot_stub && block.slot > local_finalized && block.slot <= capped) {
        anchor = SlotHash{block.slot, block.hash};
        break;
      }
      if (block.slot <= local_finalized || block.index == 0 || block.previous_hash.empty() ||
          block.previous_hash == kZeroHash) {
        break;
      }
      auto parent = by_hash.find(block.previous_hash);
      if (parent == by_hash.end()) break;
      at = parent->second;
    }
  }
  if (!anchor) {
    VLOG_WARN(kSyncLogTarget,
              "⚠️ [FIN-ADOPTION] Skipping peer finalized_slot={} from {}: no canonical materialized finalized hash "
              "at/below local tip ({})",
              reported->slot, peer, context);
    co_return false;
  }

  bool proven = false;
  if (reported->slot == anchor->slot && !reported->hash.empty()) {
    proven = reported->hash == anchor->hash;
  } else {
    const std::uint64_t to = anchor->slot == std::numeric_limits<std::uint64_t>::max() ? anchor->slot : anchor->slot + 1;
    auto blocks = co_await fetch_blocks_by_slot(peer, anchor->slot, to);
    if (!blocks) {
      VLOG_DEBUG(kSyncLogTarget, "[FIN-ADOPTION] Could not verify capped slot {} against peer {} ({}): {}", anchor->slot,
                 peer, context, blocks.error());
    } else {
      for (const auto& block : *blocks) {
        if (block.slot == anchor->slot && !block.is_snapshot_stub && block_proves_hash(block, anchor->hash)) {
          proven = true;
          break;
        }
      }
    }
  }
  if (!proven) {
    VLOG_WARN(kSyncLogTarget,
              "⚠️ [FIN-ADOPTION] Skipping peer finalized_slot={} (capped to {}) from {}: peer could not prove it holds "
              "local materialized hash {} ({})",
              reported->slot, anchor->slot, peer, short_id(anchor->hash), context);
    co_return false;
  }
  if (!sources.advance_finalized) co_return false;
  auto advanced = co_await sources.advance_finalized(anchor->slot, anchor->hash);
  if (!advanced) co_return false;
  if (*advanced) {
    VLOG_INFO(kSyncLogTarget, "✅ [FIN-ADOPTION] Adopted peer finalized_slot={} (capped from {}) hash={}… from {} ({})",
              anchor->slot, reported->slot, short_id(anchor->hash), peer, context);
    co_return true;
  }
  VLOG_WARN(kSyncLogTarget,
            "⚠️ [FIN-ADOPTION] Refused peer finalized_slot={} hash={} from {} because canonical materialization failed "
            "({})",
            anchor->slot, short_id(anchor->hash), peer, context);
  co_return false;
}

runtime::Task<bool> finality_adoption(std::string peer, std::string context,
                                      std::shared_ptr<blockchain::ChainLock> chain) {
  co_return co_await finality_adoption(std::move(peer), std::move(context), std::move(chain),
                                       SyncRepairSources::process());
}

}  // namespace velta::sync
