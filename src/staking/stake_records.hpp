#pragma once
// Stake records of the `stakes` column family of the main database (all keys ASCII text,
// public keys in base58, epochs in decimal):
//   "deleg:{delegator}:{validator}"          DelegationRecord, 120 bytes
//   "q_act:{epoch}:{delegator}:{validator}"   u64 LE: stake active from that epoch
//   "q_deact:{epoch}:{delegator}:{validator}" u64 LE: stake released at that epoch
//   "val_total:{validator}"                  u64 LE: the validator's total stake
// An epoch is slot / 172,800.
//
// StakingManager holds the main database and the genesis stake lookup. Its three
// operations (schedule_delegation, begin_unstake, apply_epoch_transition) read, compute and
// write; they take the process-wide staking-records lock (staking_records_lock), as must
// every other writer of these keys.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/sync.hpp"
#include "staking/delegation_record.hpp"
#include "storage/database.hpp"
#include "storage/store.hpp"
#include "util/result.hpp"
#include "util/set_once.hpp"

namespace velta::staking {

inline constexpr std::string_view kStakingLogTarget = "velta_staking";
inline constexpr std::uint64_t kSlotsPerEpoch = 172'800;
inline constexpr std::size_t kDelegationRecordLen = 120;

using PublicKey = std::array<std::uint8_t, 32>;

constexpr std::uint64_t epoch_of_slot(std::uint64_t slot) { return slot / kSlotsPerEpoch; }

std::string delegation_key(const PublicKey& delegator, const PublicKey& validator);
std::string activation_queue_key(std::uint64_t epoch, const PublicKey& delegator, const PublicKey& validator);
std::string deactivation_queue_key(std::uint64_t epoch, const PublicKey& delegator, const PublicKey& validator);
std::string validator_total_key(const PublicKey& validator);

// A base58 text of 32 bytes that form a valid Ed25519 point.
std::optional<PublicKey> parse_public_key(std::string_view b58);
// The key's ":"-separated parts (an empty part where two colons meet).
std::vector<std::string_view> split_stake_key(std::string_view key);
// (delegator, validator) of a queue key of exactly four ":" parts; nothing otherwise.
std::optional<std::pair<PublicKey, PublicKey>> parse_queue_key(std::string_view key);

Bytes encode_delegation_record(const DelegationRecord& record);
// Errors: "corrupt delegation record in {context}: {decoder error}"; "delegation record
// identity mismatch in {}: expected {} -> {}, found {} -> {}".
Result<DelegationRecord> load_delegation_record(ByteView bytes, const PublicKey& delegator, const PublicKey& validator,
                                                std::string_view context);

// Writes the batch atomically with default write options; the error is the store's text.
Status write_batch(storage::Store& db, storage::WriteBatch& batch);

// The genesis stake of a validator (base58 key), or nothing for a validator not in genesis.
using GenesisStakeLookup = std::function<std::optional<std::uint64_t>(std::string_view validator_b58)>;

// The process-wide lock every writer of stake records holds for its read-compute-write.
runtime::Semaphore& staking_records_lock();

class StakingManager {
 public:
  StakingManager(std::shared_ptr<storage::Database> db, GenesisStakeLookup genesis_stake);

  const std::shared_ptr<storage::Database>& db() const { return db_; }
  std::optional<std::uint64_t> genesis_stake(const PublicKey& validator) const;

 private:
  std::shared_ptr<storage::Database> db_;
  GenesisStakeLookup genesis_stake_;
};

inline util::SetOnce<std::shared_ptr<StakingManager>> GLOBAL_STAKING_MANAGER{"GLOBAL_STAKING_MANAGER"};

// Sets GLOBAL_STAKING_MANAGER once; a later call logs "Global staking manager already
// initialized" and keeps the first.
void init_global_staking_manager(std::shared_ptr<storage::Database> db, GenesisStakeLookup genesis_stake);

// Reads an 8-byte little-endian amount; nothing for any other length.
std::optional<std::uint64_t> read_stake_amount(ByteView value);

}  // namespace velta::staking
