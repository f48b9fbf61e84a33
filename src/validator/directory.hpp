#pragma once
// The validator directory: the one ValidatorSetManager of the process, holding the current
// validator set (the chain state's own validator-set lock, handed in at construction), the set
// frozen at the last staking-epoch boundary, and the small shared values every directory task
// uses. Writers of `cached_set` wait with a bounded time-out and drop their change on expiry;
// readers wait without one.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "genesis/validator_set.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "staking/validator_info.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

namespace velta::storage {
class Store;
}
namespace velta::network {
class GossipNetworkGDP;
}
namespace velta::quellon {
class QuellonValidatorManager;
}

namespace velta::validator {

using staking::ValidatorInfo;
using genesis::ValidatorSet;
using ValidatorKey = std::array<std::uint8_t, 32>;
using SetLock = runtime::RwLock<ValidatorSet>;
using SharedSetLock = std::shared_ptr<SetLock>;
using StaticValidatorSet = std::optional<std::set<ValidatorKey>>;

// Write time-outs of `cached_set`.
inline constexpr auto kRefreshCommitTimeout = std::chrono::seconds(2);
inline constexpr auto kDeltaWriteTimeout = std::chrono::milliseconds(500);
inline constexpr auto kSightingWriteTimeout = std::chrono::milliseconds(20);

// The stake, online flag and directory epoch of the own record last broadcast.
struct SelfRecord {
  std::uint64_t stake = 0;
  bool is_online = false;
  std::uint64_t epoch = 0;
};

class ValidatorSetManager {
 public:
  ValidatorSetManager(std::shared_ptr<storage::Store> db, SharedSetLock cached_set,
                      std::shared_ptr<network::GossipNetworkGDP> gossip);

  const std::shared_ptr<storage::Store> db;
  const SharedSetLock cached_set;
  const std::shared_ptr<network::GossipNetworkGDP> gossip;
  std::shared_ptr<quellon::QuellonValidatorManager> quellon_manager;  // attached once at start-up
  const std::shared_ptr<runtime::RwLock<std::optional<SelfRecord>>> last_self_record;
  const SharedSetLock epoch_snapshot;
  std::atomic<std::uint64_t> last_frozen_epoch{0};
  const util::MonotonicClock::time_point created_at;
  std::atomic<std::uint64_t> last_self_record_broadcast_ms{0};

  // Time since construction (zero when the clock went back).
  std::chrono::steady_clock::duration uptime() const;
  // A copy of the whole current set (waits for the read lock without a time-out).
  runtime::Task<ValidatorSet> get_validator_set() const;
};

// The manager with `quellon` attached (a previous one is released).
std::shared_ptr<ValidatorSetManager> with_quellon(std::shared_ptr<ValidatorSetManager> manager,
                                                  std::shared_ptr<quellon::QuellonValidatorManager> quellon);

// The process-wide manager: stored once (a later call keeps the first); null until stored.
void set_global_validator_set_manager(std::shared_ptr<ValidatorSetManager> manager);
std::shared_ptr<ValidatorSetManager> get_validator_set_manager();

// The minimum validator stake; stakes below it count as 0 in every total and lookup.
std::uint64_t consensus_min_stake();
// The stake when at least consensus_min_stake, else 0.
std::uint64_t stake_filter(std::uint64_t stake);
// Saturating sum of the stakes of at least consensus_min_stake.
std::uint64_t total_eligible_stake(const std::vector<ValidatorInfo>& validators);

// Builds the watcher snapshot of `set` (total recomputed) and publishes it to every watcher.
void publish_directory_snapshot(const ValidatorSet& set);

// 64 lowercase hex digits: BLAKE3 over the entries sorted by key bytes, each its 32 key bytes
// and its stake (8 bytes little-endian).
std::string validator_set_hash(const ValidatorSet& set);

// {"public_key":[32 numbers],"stake":N,"is_online":B,"auto_stake_assigned":B,"slash_quarantine_until":N}
std::string validator_info_json(const ValidatorInfo& info);

// Configured node type "validator" (any case), voting not disabled, consensus not disabled in
// the configuration, recovery mode off.
bool is_validator_runtime();

// No static set: every key. A set: its members only (an empty set allows nothing).
bool key_allowed(const ValidatorKey& key, const StaticValidatorSet& static_set);

// The base58 text of the node's identity public key.
std::string node_key_text();

// Key text shortened for logs: the first `n` characters, or the whole text when shorter.
std::string_view key_prefix(std::string_view text, std::size_t n);

}  // namespace velta::validator
