#include "network/quic_finalized_resync.hpp"

#include <algorithm>

#include "runtime/blocking_pool.hpp"
#include "storage/block_lookup.hpp"
#include "storage/records.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"

namespace velta::network {

std::vector<FinalizedBlockBundle> finalized_bundles(const storage::Database& db, std::uint64_t from_slot,
                                                    std::uint32_t max_blocks) {
  std::vector<FinalizedBlockBundle> bundles;
  if (max_blocks == 0) return bundles;
  auto loaded = storage::load_finality_votes(db);
  const std::vector<vornic::SignedVote> votes = loaded ? std::move(*loaded) : std::vector<vornic::SignedVote>{};
  const std::uint64_t last =
      from_slot > UINT64_MAX - kResyncWindowSlots ? UINT64_MAX : from_slot + kResyncWindowSlots;
  for (std::uint64_t slot = from_slot; bundles.size() < max_blocks; ++slot) {
    auto hash = storage::get_finalized_hash(db, slot);
    if (hash && *hash) {
      if (auto block = storage::get_block_by_hash(db, **hash)) {
        FinalizedBlockBundle bundle;
        for (const auto& v : votes) {
          if (v.slot == slot && util::hex_encode(v.block_hash) == **hash) bundle.votes.push_back(v);
        }
        if (!bundle.votes.empty()) {
          bundle.block = std::move(*block);
          bundles.push_back(std::move(bundle));
        }
      }
    }
    if (slot == last) break;
  }
  return bundles;
}

runtime::Task<std::vector<FinalizedBlockBundle>> answer_resync_finalized_request(
    std::string label, std::shared_ptr<const storage::Database> db, gossip::ResyncFinalizedRequest request) {
  VLOG_INFO("velta_blockchain::network::quic_transport", "🛡️ [{}] Received ResyncFinalizedRequest from slot {} (max {})",
            label, request.from_slot, request.max_blocks);
  if (!db) co_return std::vector<FinalizedBlockBundle>{};
  auto job = [db, request] { return finalized_bundles(*db, request.from_slot, request.max_blocks); };
  co_return co_await runtime::run_blocking(std::move(job));
}

runtime::Task<void> handle_resync_finalized_response(const ResyncResponseServices& services, std::string label,
                                                     std::vector<FinalizedBlockBundle> bundles) {
  constexpr const char* kLog = "velta_blockchain::network::quic_transport";
  VLOG_INFO(kLog, "🛡️ [{}] Received ResyncFinalizedResponse with {} bundles", label, bundles.size());
  for (auto& bundle : bundles) {
    if (bundle.votes.empty() || !services.transport_linked()) continue;
    std::vector<std::uint64_t> vote_slots;
    for (const auto& vote : bundle.votes) vote_slots.push_back(vote.slot);
    if (auto admitted = co_await services.admit_votes(std::move(bundle.votes))) {
      for (std::size_t i = 0; i < admitted->size() && i < vote_slots.size(); ++i) {
        if (!(*admitted)[i]) {
          VLOG_WARN(kLog, "🛡️ [{}] Rejected finalized-resync vote at slot {}: {}", label, vote_slots[i],
                    (*admitted)[i].error());
        }
      }
    }
    const std::uint64_t index = bundle.block.index;
    const std::uint64_t slot = bundle.block.slot;
    std::string hash = bundle.block.hash;
    if (auto delivered = co_await services.deliver_quic_block(std::move(bundle.block)); !delivered) {
      VLOG_WARN(kLog, "❌ [{}] Finalized block rejected: {}", label, delivered.error());
      continue;
    }
    VLOG_INFO(kLog, "✅ [{}] Finalized block #{} queued", label, index);
    auto published = co_await services.publish_finalized(slot, std::move(hash));
    if (!published) continue;
    if (*published) {
      VLOG_INFO(kLog, "🛡️ [{}] Published finalized hash for slot {}", label, slot);
    } else {
      VLOG_WARN(kLog, "🛡️ [{}] Deferred finalized bundle for slot {} until canonical materialization", label, slot);
    }
  }
}

std::uint64_t slot_query_answer(std::optional<std::uint64_t> slot_manager, std::optional<std::uint64_t> chain,
                                std::optional<std::uint64_t> persisted) {
  return std::max({slot_manager.value_or(0), chain.value_or(0), persisted.value_or(0)});
}

}  // namespace velta::network
