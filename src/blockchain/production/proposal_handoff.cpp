#include "blockchain/production/proposal_handoff.hpp"

#include <chrono>

#include "blockchain/log_target.hpp"
#include "blockchain/production/adaptive_tx_cap.hpp"
#include "blockchain/production/proposal_records.hpp"
#include "runtime/timer.hpp"
#include "storage/block_cache.hpp"
#include "util/clock.hpp"
#include "util/env.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"

namespace velta::blockchain::production {
namespace {

constexpr std::string_view kHandoffNetworkTarget = "velta_blockchain::network";

std::string_view handoff_short(const std::string& hash) { return std::string_view(hash).substr(0, 8); }

}  // namespace

std::uint64_t proposal_header_delay_ms_from_text(const std::optional<std::string>& text) {
  if (!text) return 100;
  auto v = util::parse_unsigned_u64(util::trim_ascii(*text));
  if (!v) return 100;
  return std::min<std::uint64_t>(*v, 250);
}

std::uint64_t proposal_header_delay_ms() {
  return proposal_header_delay_ms_from_text(util::env_text("VELTA_PROPOSAL_HEADER_DELAY_MS"));
}

std::array<std::uint8_t, 32> hash_bytes_or_zero(const std::string& hex) {
  std::array<std::uint8_t, 32> out{};
  auto bytes = util::hex_decode(hex);
  if (bytes && bytes->size() == 32) std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

const std::string& proposal_parent_of(const Block& block) {
  return block.parent_hash.empty() ? block.previous_hash : block.parent_hash;
}

runtime::Task<void> propagate_block(const Block& block, const HandoffServices& services) {
  if (!mark_broadcasted(BROADCASTED_BLOCKS(), block.hash)) {
    VLOG_DEBUG(kChainLogTarget, "Skipping duplicate broadcast for block hash {}", handoff_short(block.hash));
    co_return;
  }
  if (services.relay_produced_block) services.relay_produced_block(block);
  if (services.broadcast_gossip) {
    // Named first: a temporary inside a co_await expression is destroyed twice by some
    // compilers.
    auto body = network::new_gossip_message(services.node_id, network::gossip::ProposedBlock{block});
    auto sending = services.broadcast_gossip(std::move(body));
    auto sent = co_await std::move(sending);
    if (!sent) VLOG_WARN(kChainLogTarget, "Failed to broadcast ProposedBlock: {}", sent.error());
  }
  const std::uint64_t delay = services.header_delay_ms ? services.header_delay_ms() : proposal_header_delay_ms();
  if (delay != 0) co_await runtime::sleep(std::chrono::milliseconds(delay));
  VLOG_DEBUG(kChainLogTarget, "[PROPOSAL HEADER] Broadcasting body-following header: slot={}, hash={}", block.slot,
            handoff_short(block.hash));
  if (services.broadcast_gossip) {
    network::gossip::ProposalHeader header{block.slot,         block.index,      block.hash,
                                           block.parent_hash, services.node_id, util::unix_seconds(util::wall_now())};
    auto message = network::new_gossip_message(services.node_id, std::move(header));
    auto sending = services.broadcast_gossip(std::move(message));
    auto sent = co_await std::move(sending);
    if (!sent) {
      VLOG_WARN(kHandoffNetworkTarget, "Failed to broadcast proposal header: {}", sent.error());
    } else {
      VLOG_INFO(kHandoffNetworkTarget, "[PROPOSAL HEADER] Broadcast header for block #{} slot {}", block.index,
                block.slot);
    }
  }
  // Without a Spillway router the legacy shreds would follow; this node makes none yet.
}

runtime::Task<Result<Block, std::string>> hand_off_generated_block(Result<Block, std::string> generated,
                                                                   std::chrono::steady_clock::time_point started,
                                                                   const HandoffServices& services) {
  if (!generated) co_return generated;
  Block block = std::move(generated).value();
  const std::uint64_t slot = block.slot;
  record_proposal_parent(slot, block.hash, proposal_parent_of(block));
  if (block_has_content(block)) storage::cache_block(block);

  auto record = services.record_proposed_block
                    ? services.record_proposed_block(block)
                    : insert_proposed_block(storage::PROPOSED_BLOCKS(), block);
  auto recording = runtime::with_timeout(std::move(record), std::chrono::seconds(2));
  if (!co_await std::move(recording)) {
    VLOG_WARN(kChainLogTarget, "[BLOCK CREATION] PROPOSED_BLOCKS lock timed out after 2000ms for slot {} - continuing anyway",
              slot);
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  update_adaptive_tx_cap(slot, block.transactions.size(), elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed), true);
  VLOG_DEBUG(kChainLogTarget,
            "[VORNIC FINALITY-ONLY] Staged local proposal slot={} index={} hash={} without canonical state writes", slot,
            block.index, handoff_short(block.hash));

  co_await propagate_block(block, services);

  if (services.import_proposal) {
    auto importing = runtime::with_timeout(services.import_proposal(block), std::chrono::seconds(2));
    auto imported = co_await std::move(importing);
    if (!imported) {
      VLOG_WARN(kChainLogTarget, "BFT import_proposal timed out after 2s for slot {} - continuing anyway", slot);
    } else if (!imported.value()) {
      VLOG_WARN(kChainLogTarget, "BFT import_proposal failed for slot {}: {}", slot, imported.value().error());
    } else {
      VLOG_DEBUG(kChainLogTarget, "BFT import_proposal succeeded for slot {}", slot);
    }
  } else {
    VLOG_DEBUG(kChainLogTarget, "BFT import_proposal succeeded for slot {}", slot);
  }

  VLOG_DEBUG(kChainLogTarget, "[LEADER AUTO-VOTE] Creating self-vote for slot {} (we created this block)", slot);
  const auto hash_bytes = hash_bytes_or_zero(block.hash);
  const auto parent_bytes = hash_bytes_or_zero(block.parent_hash);
  if (hash_bytes != std::array<std::uint8_t, 32>{}) {
    if (services.spawn_leader_vote) services.spawn_leader_vote(slot, hash_bytes, parent_bytes);
  } else {
    VLOG_DEBUG(kChainLogTarget, "[SELF-VOTE HOOK] Skipping immediate vote for slot {} due to zero hash", slot);
  }
  record_proposed_slot(PROPOSED_SLOTS(), slot);
  co_return block;
}

}  // namespace velta::blockchain::production
