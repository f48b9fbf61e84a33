#pragma once
// The last step of the validator-set assembly at start-up: validators the chain state knows
// but the directory's snapshot lacks are merged into a published snapshot, and a validator
// makes sure its own record is present and online with its canonical stake ("val_total:{}").
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "genesis/validator_set.hpp"
#include "runtime/task.hpp"
#include "validator/directory.hpp"

namespace velta::storage {
class Store;
}

namespace velta::startup {

// Read-lock attempts on the chain validator set before the merge is given up.
inline constexpr int kMergeLockAttempts = 60;
inline constexpr auto kMergeLockAttemptTimeout = std::chrono::milliseconds(500);
inline constexpr auto kMergeLockPause = std::chrono::milliseconds(100);
inline constexpr auto kSelfPresentWriteTimeout = std::chrono::seconds(2);

// Gossips a validator set to the peers (empty: nothing is sent).
using ValidatorSetBroadcast = std::function<runtime::Task<void>(const genesis::ValidatorSet& set)>;
// Gossips the node's own validator record (empty: nothing is sent).
using SelfRecordBroadcast = std::function<runtime::Task<void>()>;

struct ValidatorSetRegistration {
  bool validator_runtime = false;
  // The chain state's validator set and the directory (which may hold the same lock).
  validator::SharedSetLock chain_set;
  std::shared_ptr<validator::ValidatorSetManager> manager;
  // The main database, for the canonical stake and the self registration.
  std::shared_ptr<storage::Store> db;
  validator::ValidatorKey node_key{};
  std::string node_key_text;
  ValidatorSetBroadcast broadcast_set;
  SelfRecordBroadcast broadcast_self;
  // Publishes the merged snapshot; empty: validator::publish_directory_snapshot.
  std::function<void(const genesis::ValidatorSet& set)> publish;
  // Start the validator-cache broadcast and the start-up set health check of a validator
  // runtime (empty: not started).
  std::function<void()> start_cache_broadcast;
  std::function<void()> start_health_check;
};

// The merge of the chain validator set into the directory's published snapshot. Nothing is
// merged when the read lock is not obtained in kMergeLockAttempts attempts.
runtime::Task<void> merge_genesis_validators(const ValidatorSetRegistration& r);

// The stored total "val_total:{key}" when exactly 8 bytes, else 0.
std::uint64_t read_canonical_stake(const storage::Store& db, std::string_view key_text);

// Makes the own record present and online in the directory's set (a stake 0 takes the
// adopted stake; a nonzero one changes only with ALLOW_SELF_STAKE_UPDATE "1" or "true" in any
// case); then registers and persists the stake and broadcasts the own record. True when the
// set changed.
runtime::Task<bool> ensure_self_present(const ValidatorSetRegistration& r, std::uint64_t canonical_stake);

// The stage: the merge, the early self-registration of a validator, and the closing lines.
runtime::Task<void> register_in_validator_set(const ValidatorSetRegistration& r);

}  // namespace velta::startup
