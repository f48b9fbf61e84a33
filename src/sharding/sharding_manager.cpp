#include "sharding/sharding_manager.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include <fmt/core.h>

#include "crypto/blake3.hpp"
#include "util/base58.hpp"
#include "util/env.hpp"
#include "util/log.hpp"

namespace velta::sharding {
namespace {

std::mutex g_sharding_manager_mutex;
ShardingManagerHandle g_sharding_manager;

}  // namespace

bool sharding_enabled() { return util::env_flag_set_trimmed("VELTA_ENABLE_STATE_SHARDING"); }

std::uint16_t shard_target_count() {
  auto v = util::env_unsigned<std::uint16_t>("VELTA_SHARD_TARGET_COUNT", 4, util::Trim::yes);
  return v == 0 ? 4 : v;
}

std::pair<bool, std::uint16_t> validator_shard(const Hash32& public_key, std::uint64_t epoch,
                                               std::uint16_t shard_count, std::uint16_t shard) {
  std::string text = fmt::format("{}:{}", epoch, util::base58_encode(public_key));
  std::uint16_t s = shard_of(std::string_view(text), shard_count);
  return {s == shard, s};
}

std::uint16_t planned_shard_count(std::uint16_t target, bool enabled, std::size_t validators) {
  if (target >= 2 && enabled && validators >= 4 * static_cast<std::size_t>(target)) return target;
  return 1;
}

bool ShardingManager::owns_account(std::string_view address) const {
  if (!active) return true;
  std::uint16_t s = shard_of(address, coordinator.shard_count());
  return std::find(owned_shards.begin(), owned_shards.end(), s) != owned_shards.end();
}

std::uint16_t ShardingManager::shard_of_key(std::string_view key) const {
  return shard_of(key, coordinator.shard_count());
}

ShardingManager new_sharding_manager(std::string node_id, bool enabled) {
  return ShardingManager(std::move(node_id), enabled);
}

ShardingManagerHandle install_sharding_manager(std::string node_id) {
  std::lock_guard lock(g_sharding_manager_mutex);
  if (!g_sharding_manager) {
    bool enabled = sharding_enabled();
    g_sharding_manager = std::make_shared<runtime::RwLock<ShardingManager>>(new_sharding_manager(std::move(node_id), enabled));
    if (!enabled) {
      VLOG_DEBUG("velta_blockchain::startup::tasks",
                 "[SHARDING] state sharding disabled (VELTA_ENABLE_STATE_SHARDING off); manager installed inert");
    }
  }
  return g_sharding_manager;
}

ShardingManagerHandle sharding_manager() {
  std::lock_guard lock(g_sharding_manager_mutex);
  return g_sharding_manager;
}

}  // namespace velta::sharding
