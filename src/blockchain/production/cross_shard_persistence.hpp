#pragma once
// Persistence of a produced block's cross-shard messages: the outbox messages created by the
// block's cross-shard transfers are stamped with the block's inclusion data and written to
// `cross_shard_msgs`; messages of transfers outside the block stay queued; expired ones go.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "blockchain/block.hpp"
#include "sharding/cross_shard.hpp"
#include "util/result.hpp"

namespace velta::blockchain::production {

// The `cross_shard_msgs` family. Without it the step stops and messages stay queued.
struct CrossShardMessageStore {
  // Whether a value exists under the key (a read error counts as absent).
  std::function<bool(const std::string&)> contains;
  // Writes the encoded message under the key.
  std::function<Status(const std::string&, const sharding::CrossShardMessage&)> put;
};

// "slot_{:020}_from_{:05}_to_{:05}_seq_{:020}_{message_hash}".
std::string cross_shard_message_key(const sharding::CrossShardMessage& message, std::uint64_t slot);

// Sets the inclusion fields (created and expiry slots, source proof and state root) and the
// message hash.
void stamp_cross_shard_message(sharding::CrossShardMessage& message, std::uint64_t slot, const std::string& block_hash,
                               const std::string& tx_root, const std::string& state_root,
                               std::uint64_t finalized_at_slot);

struct CrossShardPersistCounts {
  std::uint64_t persisted = 0, duplicate = 0, deferred = 0, expired = 0, failed = 0;
};

// The step with the outbox owner's lock held by the caller. A message whose write fails is
// kept queued with the deferred ones instead of being lost.
CrossShardPersistCounts persist_block_cross_shard_messages_locked(std::uint64_t slot, const Block& block,
                                                                  std::uint64_t finalized_at_slot,
                                                                  sharding::CrossShardCoordinator& outboxes,
                                                                  const std::optional<CrossShardMessageStore>& store);

}  // namespace velta::blockchain::production
