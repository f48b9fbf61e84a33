#include "blockchain/production/cross_shard_persistence.hpp"

#include <deque>
#include <unordered_set>

#include <fmt/format.h>

#include "blockchain/log_target.hpp"
#include "transaction/canonical.hpp"
#include "util/log.hpp"

namespace velta::blockchain::production {

std::string cross_shard_message_key(const sharding::CrossShardMessage& message, std::uint64_t slot) {
  return fmt::format("slot_{:020}_from_{:05}_to_{:05}_seq_{:020}_{}", slot, message.from_shard, message.to_shard,
                     message.sequence, message.message_hash);
}

void stamp_cross_shard_message(sharding::CrossShardMessage& message, std::uint64_t slot, const std::string& block_hash,
                               const std::string& tx_root, const std::string& state_root,
                               std::uint64_t finalized_at_slot) {
  message.created_at_slot = slot;
  message.expires_at_slot = slot > UINT64_MAX - sharding::kCrossShardMessageLifetimeSlots
                                ? UINT64_MAX
                                : slot + sharding::kCrossShardMessageLifetimeSlots;
  message.source_proof = sharding::CrossShardSourceProof{slot, block_hash, tx_root, state_root, finalized_at_slot};
  message.source_state_root = state_root;
  message.message_hash = sharding::cross_shard_message_hash(message);
}

CrossShardPersistCounts persist_block_cross_shard_messages_locked(std::uint64_t slot, const Block& block,
                                                                  std::uint64_t finalized_at_slot,
                                                                  sharding::CrossShardCoordinator& outboxes,
                                                                  const std::optional<CrossShardMessageStore>& store) {
  CrossShardPersistCounts counts;
  std::unordered_set<std::string> in_block;
  for (const auto& tx : block.transactions) {
    if (tx.transaction_type == transaction::TransactionType::Transfer &&
        sharding::cross_shard_pair(outboxes.shard_count(), tx.from, tx.to).first) {
      in_block.insert(transaction::canonical_tx_hash(tx));
    }
  }
  if (in_block.empty() || !store) return counts;
  const std::string state_root = block.state_root.value_or("");
  for (std::uint16_t shard = 0; shard < outboxes.shard_count(); ++shard) {
    sharding::ShardOutbox* outbox = outboxes.outbox(shard);
    if (outbox == nullptr) continue;
    std::deque<sharding::CrossShardMessage> held;
    for (auto& msg : outbox->take_outgoing()) {
      if (msg.expires_at_slot != 0 && slot > msg.expires_at_slot) {
        ++counts.expired;
        continue;
      }
      if (msg.source_tx_hash.empty() || !in_block.contains(msg.source_tx_hash)) {
        ++counts.deferred;
        held.push_back(std::move(msg));
        continue;
      }
      sharding::CrossShardMessage stamped = msg;
      stamp_cross_shard_message(stamped, slot, block.hash, block.tx_root, state_root, finalized_at_slot);
      const std::string key = cross_shard_message_key(stamped, slot);
      if (store->contains(key)) {
        ++counts.duplicate;
        continue;
      }
      if (auto written = store->put(key, stamped); !written) {
        ++counts.failed;
        VLOG_WARN(kChainLogTarget, "[CROSS-SHARD AUDIT] slot={} write of {} failed, message kept queued: {}", slot, key,
                  written.error());
        held.push_back(std::move(msg));
        continue;
      }
      ++counts.persisted;
    }
    outbox->restore_outgoing(std::move(held));
  }
  if (counts.persisted != 0 || counts.duplicate != 0 || counts.deferred != 0 || counts.expired != 0) {
    VLOG_WARN(kChainLogTarget,
              "[CROSS-SHARD AUDIT] slot={} persisted={} duplicate={} deferred={} expired={} finalized_at_slot={} "
              "cross_shard_msgs",
              slot, counts.persisted, counts.duplicate, counts.deferred, counts.expired, finalized_at_slot);
  }
  return counts;
}

}  // namespace velta::blockchain::production
