#pragma once
// Stake of one validator as the directory reads and writes it.
//
//   stakes         "val_total:{key text}"         u64 LE: the validator's total stake
//   stakes         "{key text}:..."               DelegationRecord (its amount is summed)
//   validators_cf  32 raw key bytes               58-byte ValidatorInfo
//
// Every local write of a stake total goes through guard_stake_override; consensus weighs
// validators with lookup_validator_stake, which never reports a stake below the minimum.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/bytes.hpp"

#include "runtime/task.hpp"
#include "util/result.hpp"
#include "validator/directory.hpp"

namespace velta::storage {
class Store;
}

namespace velta::validator {

// The stored total when it is exactly 8 bytes, else the saturating sum of the delegated
// amounts under "{id}:"; 0 without a `stakes` family. Only an iteration error is an error.
Result<std::uint64_t> validator_total_stake_now(const storage::Store& db, std::string_view id);
runtime::Task<Result<std::uint64_t>> validator_total_stake(std::shared_ptr<storage::Store> db, std::string id);

// The stored total when nonzero; else the genesis stake of a genesis validator, else 0.
std::uint64_t load_validator_stake_now(const storage::Store& db, std::string_view id);
runtime::Task<std::uint64_t> load_validator_stake(std::shared_ptr<storage::Store> db, std::string id);

// The records of `validators_cf` under raw key bytes, as ensure_validator_registered sees them.
class ValidatorRecordAccess {
 public:
  virtual ~ValidatorRecordAccess() = default;
  virtual Result<std::optional<Bytes>> get(const ValidatorKey& key) = 0;
  virtual Status put(const ValidatorKey& key, ByteView value) = 0;
};

// Writes a zero-stake 58-byte record under the key bytes when there is none (`records` null:
// no `validators_cf`, nothing to do). Errors: "decode b58: {}", "invalid pubkey length",
// "pubkey bytes: {}", a failed read's text (nothing is written then) and a failed write's text.
Status ensure_validator_registered_in(ValidatorRecordAccess* records, std::string_view id);
Status ensure_validator_registered_now(storage::Store& db, std::string_view id);
runtime::Task<Status> ensure_validator_registered(std::shared_ptr<storage::Store> db, std::string id);
// The name start-up knows it by.
inline runtime::Task<Status> register_validator_placeholder(std::shared_ptr<storage::Store> db, std::string id) {
  return ensure_validator_registered(std::move(db), std::move(id));
}

// Writes `requested` as the validator's stake total when it is no raise, or a raise of a
// genesis validator up to its genesis stake; refuses any other raise (logged at warn).
// Errors: "Stake override {} exceeds genesis cap {} for validator {}", "Non-genesis validator
// {} cannot increase stake locally ({} -> {})", "STAKE_CF missing", the write's error text.
Status guard_stake_override_now(storage::Store& db, std::string_view id, std::uint64_t requested);
runtime::Task<Status> guard_stake_override(std::shared_ptr<storage::Store> db, std::string id, std::uint64_t requested);

// The key texts of the values of `validators_cf` that decode as a stored ValidatorInfo, in key
// order (other values are skipped); empty without the family or when the iteration fails.
std::vector<std::string> list_registered_validator_ids_now(const storage::Store& db);
runtime::Task<std::vector<std::string>> list_registered_validator_ids(std::shared_ptr<storage::Store> db);

// Lock waits of the stake lookup.
inline constexpr auto kEpochSnapshotReadTimeout = std::chrono::milliseconds(100);
inline constexpr auto kEngineSetReadTimeout = std::chrono::milliseconds(250);

// The stake consensus counts for `key` (0 below the minimum): the frozen epoch set of
// `manager`, else the latest watcher snapshot, else `engine_set` (a nonzero answer only), else
// the genesis stake. Never fails.
runtime::Task<std::uint64_t> lookup_validator_stake(const ValidatorSetManager* manager, SetLock* engine_set,
                                                    const ValidatorKey& key);
// The same with the process-wide manager.
runtime::Task<std::uint64_t> lookup_validator_stake(SetLock* engine_set, const ValidatorKey& key);

}  // namespace velta::validator
