#include "sync/common_ancestor.hpp"

#include <limits>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "sync/peer_probes.hpp"
#include "sync/peer_status.hpp"
#include "sync/quic_sync.hpp"
#include "util/log.hpp"

namespace velta::sync {
namespace {

constexpr auto kAncestorProbeTimeout = std::chrono::seconds(5);
constexpr const char* kAncestorTipPaths[] = {"/api/chain_info", "/slot", "/status", "/health"};

std::uint64_t unsigned_member(const nlohmann::json& value, const nlohmann::json::json_pointer& pointer) {
  if (!value.contains(pointer)) return 0;
  const auto& member = value.at(pointer);
  return member.is_number_unsigned() ? member.get<std::uint64_t>() : 0;
}

struct LocalBlockRef {
  std::uint64_t index = 0;
  std::uint64_t slot = 0;
};

}  // namespace

runtime::Task<Result<CommonAncestor>> find_common_ancestor(std::string peer,
                                                           std::shared_ptr<blockchain::ChainLock> chain,
                                                           SyncRepairSources sources) {
  // 1. The peer's tip.
  std::uint64_t tip = 0;
  std::uint64_t hint = 0;
  for (const char* path : kAncestorTipPaths) {
    auto reply = co_await curl_json_probe(peer, path, kAncestorProbeTimeout);
    if (!reply || !reply->is_object()) continue;
    tip = unsigned_member(*reply, nlohmann::json::json_pointer("/last_block_slot"));
    if (tip == 0) tip = unsigned_member(*reply, nlohmann::json::json_pointer("/slot_progress/last_block_slot"));
    hint = 0;
    for (const char* key : {"/latest_slot", "/current_slot", "/slot"}) {
      const nlohmann::json::json_pointer pointer(key);
      if (reply->contains(pointer) && reply->at(pointer).is_number_unsigned()) {
        hint = reply->at(pointer).get<std::uint64_t>();
        break;
      }
    }
    if (tip != 0 || hint != 0) break;
  }
  std::uint64_t peer_last_slot = tip;
  if (peer_last_slot == 0) {
    if (hint == 0) co_return Err(std::string("Peer has no blocks"));
    VLOG_WARN(kSyncLogTarget, "⚠️ [ANCESTOR] Using peer slot hint {} for {} because last_block_slot was unavailable",
              hint, peer);
    peer_last_slot = hint;
  }

  // 2. The local chain by hash.
  std::unordered_map<std::string, LocalBlockRef> local;
  std::uint64_t local_tip_index = 0;
  {
    auto guard = co_await chain->read();
    if (guard->chain.empty()) co_return CommonAncestor{0, peer_last_slot, 0, {}};
    local.reserve(guard->chain.size());
    for (const auto& block : guard->chain) local[block.hash] = LocalBlockRef{block.index, block.slot};
    local_tip_index = guard->chain.back().index;
  }

  // 3. Windows of the peer's chain, newest first.
  std::uint64_t end = peer_last_slot == std::numeric_limits<std::uint64_t>::max() ? peer_last_slot : peer_last_slot + 1;
  for (std::uint64_t round = 1; round <= kAncestorMaxWindows; ++round) {
    const std::uint64_t start = end >= kAncestorWindowSlots ? end - kAncestorWindowSlots : 0;
    auto fetched = co_await fetch_blocks_with_fallback(peer, start, end);
    std::vector<blockchain::Block> blocks;
    if (fetched) {
      blocks = std::move(*fetched);
    } else {
      VLOG_DEBUG(kSyncLogTarget, "[ANCESTOR] Slot-window fetch failed from {} (slots {}-{}): {}", peer, start, end,
                 fetched.error());
    }
    std::optional<CommonAncestor> best;
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
      std::optional<LocalBlockRef> candidate;
      bool from_database = false;
      if (auto hit = local.find(it->hash); hit != local.end()) {
        candidate = hit->second;
      } else if (sources.database_block_by_hash) {
        auto stored = co_await sources.database_block_by_hash(it->hash);
        if (!stored) continue;
        std::optional<blockchain::Block> ledger;
        if (stored->index <= local_tip_index && sources.ledger_block_at_index) {
          ledger = co_await sources.ledger_block_at_index(stored->index);
        }
        if (!ledger || ledger->hash != it->hash) {
          VLOG_DEBUG(kSyncLogTarget,
                     "[ANCESTOR-DB] Ignoring stale by-hash block index={} slot={} above/off canonical materialized "
                     "tip={}",
                     stored->index, stored->slot, local_tip_index);
          continue;
        }
        candidate = LocalBlockRef{stored->index, stored->slot};
        from_database = true;
      }
      if (!candidate) continue;
      if (best && candidate->slot <= best->ancestor_slot) continue;
      best = CommonAncestor{candidate->index, peer_last_slot, candidate->slot, it->hash};
      if (from_database) {
        VLOG_INFO(kSyncLogTarget, "🔎 [ANCESTOR-DB] Found common block in RocksDB (not in ring buffer): index={} slot={} hash={}",
                  candidate->index, candidate->slot, it->hash.substr(0, 16));
      }
    }
    if (best) {
      VLOG_INFO(kSyncLogTarget, "🔗 [ANCESTOR] Found common ancestor with {} at our_index={} slot={} (searched {} rounds)",
                peer, best->ancestor_index, best->ancestor_slot, round);
      co_return *best;
    }
    if (start == 0) break;
    end = start;
  }

  // 4. Genesis.
  auto genesis = co_await check_peer_genesis(peer, chain);
  if (genesis && *genesis) {
    VLOG_INFO(kSyncLogTarget,
              "🌱 [ANCESTOR] No common blocks in recent history, but genesis matches. Ancestor = genesis (0).");
    co_return CommonAncestor{0, peer_last_slot, 0, {}};
  }
  VLOG_WARN(kSyncLogTarget, "⚠️ [ANCESTOR] No common blocks AND genesis mismatch with {}. Different networks?", peer);
  co_return Err(std::string("No common ancestor found — genesis mismatch"));
}

runtime::Task<Result<CommonAncestor>> find_common_ancestor(std::string peer,
                                                           std::shared_ptr<blockchain::ChainLock> chain) {
  co_return co_await find_common_ancestor(std::move(peer), std::move(chain), SyncRepairSources::process());
}

}  // namespace velta::sync
