#include "blockchain/state/chain_insert.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "blockchain/genesis_block.hpp"
#include "blockchain/log_target.hpp"
#include "blockchain/state/chain_notifications.hpp"
#include "blockchain/state/recent_hashes.hpp"
#include "blockchain/state/same_slot.hpp"
#include "blockchain/state/state_flags.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"

namespace velta::blockchain {
namespace {

// The first block of the window with `hash`, or none.
std::optional<std::size_t> insert_find_in_window(const Blockchain& chain, const std::string& hash) {
  for (std::size_t i = 0; i < chain.chain.size(); ++i) {
    if (chain.chain[i].hash == hash) return i;
  }
  return std::nullopt;
}

// Replaces a placeholder of the block's hash in place (the block takes its index). False
// when the block is a stub or the window holds no placeholder of that hash.
bool insert_upgrade_placeholder(Blockchain& chain, Block& block, std::string_view label) {
  if (block.is_snapshot_stub) return false;
  const auto pos = insert_find_in_window(chain, block.hash);
  if (!pos || !is_placeholder(chain.chain[*pos])) return false;
  const std::uint64_t index = chain.chain[*pos].index;
  const std::uint64_t placeholder_slot = chain.chain[*pos].slot;
  block.index = index;
  chain.index_block_hash(block.hash, index);
  chain.chain[*pos] = std::move(block);
  chain.slot_positions[placeholder_slot] = *pos;
  VLOG_INFO(kChainLogTarget, "[{}] Replaced sparse same-hash entry at slot {} index {}", label, placeholder_slot,
            index);
  return true;
}

void insert_inject_genesis(Blockchain& chain) {
  Block genesis = create_genesis_block();
  chain.index_block_hash(genesis.hash, 0);
  chain.slot_positions[genesis.slot] = chain.chain.size();
  chain.chain.push_back(std::move(genesis));
  chain.highest_index = std::max(chain.highest_index, chain.largest_indexed());
}

std::uint64_t insert_parent_slot(std::uint64_t slot) { return slot == 0 ? 0 : slot - 1; }

void insert_append_and_announce(Blockchain& chain, Block block) {
  const std::uint64_t slot = block.slot;
  const std::string hash = block.hash;
  const std::uint64_t tx_count = block.transactions.size();
  detail::append_block(chain, std::move(block));
  publish_slot_notification(slot, insert_parent_slot(slot), chain.finalized_slot);
  publish_block_notification(slot, hash, insert_parent_slot(slot), tx_count);
}

std::string insert_leader_label(const std::optional<std::string>& leader) {
  if (!leader) return "None";
  return fmt::format("Some(\"{}\")", short_hash(*leader));
}

// Step of the slot-conflict rule: false when the slot holds another block (the block is then
// refused, and a winning newcomer requests a resync); true to go on.
bool insert_resolve_slot_conflict(Blockchain& chain, const Block& block) {
  if (block.slot == 0) return true;
  auto it = chain.slot_positions.find(block.slot);
  if (it == chain.slot_positions.end()) return true;
  if (it->second >= chain.chain.size()) {
    chain.slot_positions.erase(it);
    return true;
  }
  // The leader comes from the published validator snapshot, so the winner never depends on
  // whether some task holds a lock at this moment.
  const SameSlotVerdict verdict = same_slot_verdict(chain, block);
  if (verdict.kind == SameSlotVerdict::Kind::SameBlock) {
    VLOG_DEBUG(kChainLogTarget, "[CHAIN-DET] Slot {} already contains hash {}", block.slot, short_hash(block.hash));
    return false;
  }
  if (verdict.kind == SameSlotVerdict::Kind::KeepExisting) {
    VLOG_DEBUG(kChainLogTarget, "[CHAIN-DET] Slot {} dedup: keeping existing (existing={}, incoming={}, leader={})",
               block.slot, short_hash(verdict.existing_hash), short_hash(block.hash),
               insert_leader_label(verdict.expected_leader));
    return false;
  }
  VLOG_WARN(kChainLogTarget,
            "[CHAIN-DET] Slot {} dedup: incoming wins over existing but requires reorg (existing={}, incoming={}, "
            "leader={}). Requesting emergency snapshot resync.",
            block.slot, short_hash(verdict.existing_hash), short_hash(block.hash),
            insert_leader_label(verdict.expected_leader));
  divergence_escape_hatch("FIX-DET-3 deterministic per-slot block replacement");
  return false;
}

}  // namespace

bool add_block_to_chain(const ChainWriteGuard& guard, Block block) {
  Blockchain& chain = *guard;
  if (is_header_only(block)) {
    VLOG_WARN(kChainLogTarget, "[CHAIN] Refusing to append proposal header as a materialized block: slot={} hash={}",
              block.slot, short_hash(block.hash));
    return false;
  }
  if (chain.block_index_by_hash().contains(block.hash)) {
    if (insert_upgrade_placeholder(chain, block, "CHAIN BODY-UPGRADE")) return true;
    VLOG_DEBUG(kChainLogTarget, "[CHAIN] Duplicate block hash {} already in chain — skipping", short_hash(block.hash));
    return false;
  }
  if (!insert_resolve_slot_conflict(chain, block)) return false;

  if (chain.chain.empty()) {
    if (block.index != 0) {
      VLOG_WARN(kChainLogTarget, "[CHAIN] Block {} (slot {}) arrived on empty chain — injecting canonical genesis first",
                block.index, block.slot);
      insert_inject_genesis(chain);
      VLOG_INFO(kChainLogTarget, "[CHAIN] Canonical genesis block injected");
      const std::uint64_t expected = chain.chain.empty() ? 0 : chain.chain.back().index + 1;
      if (block.index != expected) {
        VLOG_INFO(kChainLogTarget, "[CHAIN REINDEX] Block slot={} original_index={} local_index={}", block.slot,
                  block.index, expected);
        block.index = expected;
      }
    }
    VLOG_DEBUG(kChainLogTarget, "[CHAIN] Adding block {} (slot {}) to chain", block.index, block.slot);
    insert_append_and_announce(chain, std::move(block));
    return true;
  }

  const Block& tip = chain.chain.back();
  if (block.slot <= tip.slot) {
    VLOG_WARN(kChainLogTarget, "[CHAIN] Rejecting non-advancing child slot {} <= tip slot {} (hash={})", block.slot,
              tip.slot, short_hash(block.hash));
    return false;
  }
  const std::uint64_t expected = tip.index + 1;
  if (block.index < expected) {
    VLOG_INFO(kChainLogTarget, "[HEIGHT-CONV] Block slot={} index={} below expected={} -- re-index to avoid collision",
              block.slot, block.index, expected);
    block.index = expected;
  } else if (block.index > expected) {
    const std::uint64_t gap = block.index - expected;
    if (gap <= kMaxAcceptedIndexGap) {
      VLOG_INFO(kChainLogTarget,
                "[HEIGHT-CONV] Block slot={} higher index={} (expected={}, gap={}) -- accepting to sync height",
                block.slot, block.index, expected, gap);
    } else {
      VLOG_WARN(kChainLogTarget, "[HEIGHT-CONV] Block slot={} index={} is {} ahead of expected -- re-indexing defensively",
                block.slot, block.index, gap);
      block.index = expected;
    }
  }
  if (block.previous_hash != tip.hash) {
    const bool parent_known = chain.block_index_by_hash().contains(block.previous_hash) ||
                              insert_find_in_window(chain, block.previous_hash).has_value();
    VLOG_WARN(kChainLogTarget, "[CHAIN] Rejecting non-tip block slot={} hash={} parent={} tip={} parent_known={}",
              block.slot, short_hash(block.hash), short_hash(block.previous_hash), short_hash(tip.hash), parent_known);
    return false;
  }
  VLOG_DEBUG(kChainLogTarget, "[CHAIN] Adding block {} (slot {}) to chain", block.index, block.slot);
  insert_append_and_announce(chain, std::move(block));
  return true;
}

bool push_finalized_block_to_chain(const ChainWriteGuard& guard, Block block) {
  Blockchain& chain = *guard;
  if (is_header_only(block)) {
    VLOG_WARN(kChainLogTarget, "[FINALIZED CHAIN] Refusing to commit proposal header without its body: slot={} hash={}",
              block.slot, short_hash(block.hash));
    return false;
  }
  if (chain.block_index_by_hash().contains(block.hash)) {
    if (insert_upgrade_placeholder(chain, block, "FINALIZED BODY-UPGRADE")) return true;
    std::unordered_map<std::string_view, const Block*> by_hash;
    by_hash.reserve(chain.chain.size());
    for (const auto& b : chain.chain) by_hash.emplace(b.hash, &b);
    const Block* current = chain.chain.empty() ? nullptr : &chain.chain.back();
    for (std::size_t steps = 0; current != nullptr && steps < chain.chain.size(); ++steps) {
      if (current->hash == block.hash) {
        VLOG_DEBUG(kChainLogTarget, "[FINALIZED CHAIN] Block slot={} hash={} already in chain; no-op", block.slot,
                   short_hash(block.hash));
        return true;
      }
      if (is_null_parent_hash(current->previous_hash)) break;
      auto parent = by_hash.find(current->previous_hash);
      current = parent == by_hash.end() ? nullptr : parent->second;
    }
    VLOG_WARN(kChainLogTarget,
              "[FINALIZED CHAIN] Block slot={} hash={} exists only off the local canonical tip path; explicit "
              "rollback/replay required",
              block.slot, short_hash(block.hash));
    return false;
  }
  if (chain.chain.empty()) {
    VLOG_WARN(kChainLogTarget, "[FINALIZED CHAIN] Empty chain — injecting canonical genesis before finalized block (slot={})",
              block.slot);
    insert_inject_genesis(chain);
    VLOG_INFO(kChainLogTarget, "[FINALIZED CHAIN] Canonical genesis block injected");
  }
  const std::uint64_t expected = chain.chain.empty() ? 0 : chain.chain.back().index + 1;
  if (block.index < expected) {
    VLOG_INFO(kChainLogTarget, "[HEIGHT-CONV-FIN] Block slot={} index={} below expected={} -- re-index", block.slot,
              block.index, expected);
    block.index = expected;
  } else if (block.index > expected) {
    const std::uint64_t gap = block.index - expected;
    if (gap <= kMaxAcceptedIndexGap) {
      VLOG_INFO(kChainLogTarget, "[HEIGHT-CONV-FIN] Block slot={} higher index={} (expected={}, gap={}) -- accepting",
                block.slot, block.index, expected, gap);
      if (!chain.chain.empty() && !is_null_parent_hash(block.previous_hash) &&
          block.previous_hash != chain.chain.back().hash) {
        VLOG_WARN(kChainLogTarget,
                  "[FINALIZED CHAIN] Rejecting finalized block slot={} hash={} because parent {} is not local tip {}; "
                  "commit pipeline must rollback first",
                  block.slot, short_hash(block.hash), short_hash(block.previous_hash),
                  short_hash(chain.chain.back().hash));
        return false;
      }
    } else {
      VLOG_WARN(kChainLogTarget, "[HEIGHT-CONV-FIN] Block slot={} index={} is {} ahead -- re-indexing defensively",
                block.slot, block.index, gap);
      block.index = expected;
    }
  }
  if (!chain.chain.empty()) {
    const Block& tip = chain.chain.back();
    if (block.previous_hash != tip.hash) {
      VLOG_WARN(kChainLogTarget,
                "[FINALIZED CHAIN] Refusing slot={} hash={} until parent is local tip (block_prev={}, local_tip={})",
                block.slot, short_hash(block.hash), short_hash(block.previous_hash), short_hash(tip.hash));
      return false;
    }
    if (tip.slot >= block.slot) {
      VLOG_WARN(kChainLogTarget, "[FINALIZED CHAIN] Rejecting non-advancing child slot {} <= chain tip slot {} (index {})",
                block.slot, tip.slot, tip.index);
      return false;
    }
  }
  if (block.slot != 0) {
    auto it = chain.slot_positions.find(block.slot);
    if (it != chain.slot_positions.end() && it->second >= chain.chain.size()) {
      chain.slot_positions.erase(it);
    } else if (it != chain.slot_positions.end()) {
      const Block& existing = chain.chain[it->second];
      if (existing.hash != block.hash) {
        VLOG_WARN(kChainLogTarget,
                  "[FINALIZED CHAIN] Refusing to replace slot {} without explicit reorg (was={}, now={}, idx={})",
                  block.slot, short_hash(existing.hash), short_hash(block.hash), existing.index);
        return false;
      }
      VLOG_DEBUG(kChainLogTarget, "[FINALIZED CHAIN] Slot {} already has same block (hash={}) — no-op", block.slot,
                 short_hash(block.hash));
      return true;
    }
  }
  if (chain.block_index_by_hash().contains(block.hash)) {
    VLOG_INFO(kChainLogTarget, "[FINALIZED CHAIN] Block slot={} hash={} already in chain — skipping duplicate",
              block.slot, short_hash(block.hash));
    return true;
  }
  VLOG_INFO(kChainLogTarget, "[FINALIZED CHAIN] Adding finalized block index={} slot={} hash={} author={}", block.index,
            block.slot, short_hash(block.hash), short_hash(block.leader_pubkey));
  insert_append_and_announce(chain, std::move(block));
  return true;
}

bool append_replayed_block(const ChainWriteGuard& guard, Block block) {
  Blockchain& chain = *guard;
  bool foreign_parent = false;
  if (!chain.chain.empty() && block.previous_hash != chain.chain.back().hash) {
    VLOG_DEBUG(kChainLogTarget,
               "[UNCHECKED] Block idx={} slot={} has foreign parent (block_prev={}, local_tip={}). Preserving original "
               "hash.",
               block.index, block.slot, short_hash(block.previous_hash), short_hash(chain.chain.back().hash));
    foreign_parent = true;
  }
  auto decoded = util::hex_decode(block.hash);
  if (!decoded) {
    record_recent_hash(Hash32{}, block.slot);
  } else if (decoded->size() == 32) {
    Hash32 hash{};
    std::copy(decoded->begin(), decoded->end(), hash.begin());
    record_recent_hash(hash, block.slot);
  }
  detail::append_block(chain, std::move(block));
  return foreign_parent;
}

void reset_chain_for_replay(const ChainWriteGuard& guard) {
  Blockchain& chain = *guard;
  chain.chain.clear();
  chain.slot_positions.clear();
  chain.clear_hash_index();
  chain.clear_released();
  chain.latest_block_hash.clear();
  chain.highest_index = 0;
  chain.processed_transactions = 0;
}

}  // namespace velta::blockchain
