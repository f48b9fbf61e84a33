#include "network/quic_message_kinds_blocks.hpp"

#include <algorithm>
#include <utility>

#include "metrics/metrics.hpp"
#include "network/gossip_envelope.hpp"
#include "network/gossip_message.hpp"
#include "util/log.hpp"

namespace velta::network {

namespace {

constexpr const char* kBlocksLog = kQuicBlocksLogTarget;

std::string block_kinds_short(const std::string& hash) { return hash.substr(0, 8); }

}  // namespace

runtime::Task<std::vector<blockchain::Block>> block_request_run(const BlockKindServices& services, std::string hash) {
  std::vector<blockchain::Block> run;
  auto found = co_await services.find_block(hash);
  if (!found || found->is_snapshot_stub) co_return run;
  run.push_back(std::move(*found));
  while (run.size() < kBlockResponseChainLimit) {
    auto parent = co_await services.find_block(run.back().previous_hash);
    if (!parent || parent->is_snapshot_stub) break;
    run.push_back(std::move(*parent));
  }
  std::reverse(run.begin(), run.end());
  co_return run;
}

runtime::Task<void> handle_block_request(const BlockKindServices& services, std::shared_ptr<QuicConnection> connection,
                                         std::string missing_hash, std::string peer) {
  const std::string short_hash = block_kinds_short(missing_hash);
  VLOG_INFO(kBlocksLog, "📨 [BLOCK REQUEST] Received request for {} from {}", short_hash, peer);
  auto run = co_await block_request_run(services, missing_hash);
  if (run.empty()) {
    VLOG_DEBUG(kBlocksLog, "ℹ️ [BLOCK FETCH] No local block for requested hash {} (peer {})", short_hash, peer);
    co_return;
  }
  const std::uint64_t slot = run.back().slot;
  GossipMessageData response;
  if (run.size() > 1) {
    metrics::metric_cells().block_response_chain_blocks_total.add(run.size());
    response = gossip::BlockResponseChain{std::move(run), missing_hash};
  } else {
    response = gossip::BlockResponse{std::move(run.front()), missing_hash};
  }
  auto stream = co_await connection->open_uni();
  if (!stream) {
    VLOG_WARN(kBlocksLog, "⚠️ [BLOCK FETCH] Could not open uni-stream for BlockResponse to {} – block {}", peer,
              short_hash);
    co_return;
  }
  auto bytes = encode_envelope(new_envelope(std::move(response)));
  if (!bytes) co_return;
  if (auto written = co_await (*stream)->write_all(*bytes); !written) {
    VLOG_WARN(kBlocksLog, "❌ [BLOCK FETCH] Failed unicast BlockResponse send {}: {}", short_hash,
              written.error().to_string());
    co_return;
  }
  (void)co_await (*stream)->finish();
  VLOG_INFO(kBlocksLog, "📤 [BLOCK FETCH] Unicast BlockResponse for {} (slot {} to {})", short_hash, slot, peer);
  metrics::metric_cells().block_responses_sent_total.add();
}

runtime::Task<void> handle_block_response(const BlockKindServices& services, blockchain::Block block,
                                          std::string requested_hash, std::string peer) {
  const std::string short_hash = block_kinds_short(requested_hash);
  VLOG_INFO(kBlocksLog, "📥 [BLOCK FETCH] Received BlockResponse for {} (slot {} from {})", short_hash, block.slot,
            peer);
  services.clear_in_flight(requested_hash);
  if (block.is_snapshot_stub) {
    VLOG_WARN(kBlocksLog, "⚠️ [BLOCK FETCH] Ignoring snapshot stub BlockResponse for {} (slot {} from {})", short_hash,
              block.slot, peer);
    co_return;
  }
  if (auto taken = co_await services.handle_proposed_block(std::move(block), peer); !taken) {
    VLOG_WARN(kBlocksLog, "⚠️ [BLOCK FETCH] Failed to process BlockResponse block: {}", taken.error());
    co_return;
  }
  auto orphans = co_await services.proposals_with_parent(requested_hash);
  for (auto& orphan : orphans) {
    std::string label = "orphan-retry";
    auto retrying = services.handle_proposed_block(std::move(orphan), std::move(label));
    auto retried = co_await std::move(retrying);
    if (retried) {
      VLOG_INFO(kBlocksLog, "🧱 [ORPHAN RETRY] Successfully reprocessed proposal after parent arrival");
    } else {
      VLOG_DEBUG(kBlocksLog, "🧱 [ORPHAN RETRY] Proposal still invalid after parent fetch: {}", retried.error());
    }
  }
}

runtime::Task<void> handle_block_response_chain(const BlockKindServices& services,
                                                std::vector<blockchain::Block> blocks, std::string requested_hash,
                                                std::string peer) {
  const std::string short_hash = block_kinds_short(requested_hash);
  VLOG_INFO(kBlocksLog, "📥 [BLOCK FETCH] Received BlockResponseChain ({} blocks) for {} from {}", blocks.size(),
            short_hash, peer);
  std::uint32_t accepted = 0;
  std::uint32_t skipped = 0;
  for (auto& block : blocks) {
    const std::uint64_t slot = block.slot;
    if (block.is_snapshot_stub) {
      ++skipped;
      VLOG_WARN(kBlocksLog, "⚠️ [BLOCK FETCH] Ignoring snapshot stub chain block slot {} from {}", slot, peer);
      continue;
    }
    // A block whose hash does not match its contents is refused by the intake like any other:
    // this chain has no older hash algorithm that would excuse it.
    auto taken = co_await services.handle_proposed_block(std::move(block), peer);
    if (taken) {
      ++accepted;
    } else {
      ++skipped;
      VLOG_WARN(kBlocksLog, "⚠️ [BLOCK FETCH] Failed to process chain block slot {}: {} — skipping", slot,
                taken.error());
    }
  }
  if (accepted != 0 || skipped != 0) {
    VLOG_INFO(kBlocksLog, "📥 [BLOCK FETCH] Chain sync complete for {}: {} accepted, {} skipped", short_hash, accepted,
              skipped);
  }
  services.clear_in_flight(requested_hash);
}

runtime::Task<void> handle_uni_proposed_block(const BlockKindServices& services, blockchain::Block block,
                                              std::string peer) {
  const std::uint64_t index = block.index;
  auto taken = co_await services.handle_proposed_block(std::move(block), std::move(peer));
  if (!taken) VLOG_WARN(kBlocksLog, "❌ Failed to handle QUIC-received block #{}: {}", index, taken.error());
}

}  // namespace velta::network
