#pragma once
// The sharding switch, the assignment of validators to shards, and the process-wide
// sharding record that the epoch plan rewrites and the sharding tasks read.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/sync.hpp"
#include "sharding/cross_shard.hpp"
#include "util/bytes.hpp"

namespace velta::sharding {

// VELTA_ENABLE_STATE_SHARDING at each call: on when the trimmed value is exactly "1", "on",
// "ON", "yes", "YES", "true" or "TRUE".
bool sharding_enabled();

// VELTA_SHARD_TARGET_COUNT at each call: trimmed unsigned 16-bit decimal with an optional
// "+"; unset, unreadable, out of range or 0 gives 4.
std::uint16_t shard_target_count();

// The validator's shard for (epoch, shard_count): the first two bytes of
// BLAKE3("{epoch}:{base58 key}") as a little-endian u16, modulo shard_count (at least 1);
// the bool tells whether it is `shard`.
std::pair<bool, std::uint16_t> validator_shard(const Hash32& public_key, std::uint64_t epoch,
                                               std::uint16_t shard_count, std::uint16_t shard);

// The epoch's shard count: `target` when it is at least 2, sharding is enabled and there are
// at least 4 x target validators; otherwise 1 (inert).
std::uint16_t planned_shard_count(std::uint16_t target, bool enabled, std::size_t validators);

struct ShardingManager {
  explicit ShardingManager(std::string node_id_, bool enabled_)
      : node_id(std::move(node_id_)), coordinator(1), enabled(enabled_) {}

  std::string node_id;
  std::vector<std::uint16_t> owned_shards{0};
  std::vector<std::uint16_t> led_shards;
  CrossShardCoordinator coordinator;
  std::map<std::uint16_t, std::vector<std::string>> committees;
  std::uint64_t epoch = 0;
  std::uint16_t shard_count = 1;
  bool enabled = false;
  bool active = false;

  // True while inactive; otherwise whether the address's shard is owned.
  bool owns_account(std::string_view address) const;
  // The key's shard under the coordinator's count.
  std::uint16_t shard_of_key(std::string_view key) const;
};

// The initial, inert record: shard 0 owned, one shard, a one-shard coordinator.
ShardingManager new_sharding_manager(std::string node_id, bool enabled);

using ShardingManagerHandle = std::shared_ptr<runtime::RwLock<ShardingManager>>;

// Installs the process-wide manager (built with `node_id` and sharding_enabled()) on the
// first call; later calls keep it. Answers the shared handle. With sharding off it logs
// that the manager is installed inert.
ShardingManagerHandle install_sharding_manager(std::string node_id);
// The installed manager, or nothing.
ShardingManagerHandle sharding_manager();

}  // namespace velta::sharding
