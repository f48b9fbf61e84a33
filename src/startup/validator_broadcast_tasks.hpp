#pragma once
// The validator-set broadcasts of start-up: one snapshot 2 s after start, a series of ten every
// 30 s that also carries the chain's validators the directory lacks, and an endless broadcast
// of the chain's set every VALIDATOR_BROADCAST_SECS (default 45) that refuses an empty set.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "genesis/validator_set.hpp"
#include "runtime/task.hpp"
#include "validator/directory.hpp"

namespace velta::startup {

inline constexpr auto kStartupBroadcastDelay = std::chrono::seconds(2);
inline constexpr auto kPeriodicBroadcastDelay = std::chrono::seconds(30);
inline constexpr std::uint64_t kPeriodicBroadcastLimit = 10;
inline constexpr std::uint64_t kDefaultValidatorBroadcastSecs = 45;

struct ValidatorBroadcastHooks {
  // The registered directory, or null.
  std::function<std::shared_ptr<validator::ValidatorSetManager>()> manager;
  // broadcast_validator_set.
  std::function<runtime::Task<void>(const genesis::ValidatorSet&)> broadcast;
  // The chain's shared validator set (null while the node is not built yet).
  std::function<validator::SharedSetLock()> chain_set;
};
// The process directory and broadcast; the chain set of the process consensus engine.
ValidatorBroadcastHooks process_validator_broadcast_hooks();

// VALIDATOR_BROADCAST_SECS; 45 when unset, invalid or 0.
std::chrono::seconds validator_broadcast_period();

runtime::Task<void> startup_validator_broadcast(ValidatorBroadcastHooks hooks);
runtime::Task<void> periodic_validator_broadcast(ValidatorBroadcastHooks hooks);
runtime::Task<void> validator_cache_broadcast(validator::SharedSetLock validator_set, ValidatorBroadcastHooks hooks);

}  // namespace velta::startup
