#include "staking/stake_records.hpp"

#include <cstring>

#include <fmt/core.h>

#include "crypto/ed25519.hpp"
#include "util/base58.hpp"
#include "util/log.hpp"

namespace velta::staking {
namespace {

std::string stake_key_b58(const PublicKey& key) { return util::base58_encode(key); }

}  // namespace

std::string delegation_key(const PublicKey& delegator, const PublicKey& validator) {
  return fmt::format("deleg:{}:{}", stake_key_b58(delegator), stake_key_b58(validator));
}

std::string activation_queue_key(std::uint64_t epoch, const PublicKey& delegator, const PublicKey& validator) {
  return fmt::format("q_act:{}:{}:{}", epoch, stake_key_b58(delegator), stake_key_b58(validator));
}

std::string deactivation_queue_key(std::uint64_t epoch, const PublicKey& delegator, const PublicKey& validator) {
  return fmt::format("q_deact:{}:{}:{}", epoch, stake_key_b58(delegator), stake_key_b58(validator));
}

std::string validator_total_key(const PublicKey& validator) {
  return fmt::format("val_total:{}", stake_key_b58(validator));
}

std::optional<PublicKey> parse_public_key(std::string_view b58) {
  auto bytes = util::base58_decode(b58);
  if (!bytes || bytes->size() != 32 || !crypto::ed25519_is_valid_point(*bytes)) return std::nullopt;
  PublicKey key{};
  std::memcpy(key.data(), bytes->data(), 32);
  return key;
}

std::vector<std::string_view> split_stake_key(std::string_view key) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto colon = key.find(':', start);
    parts.push_back(key.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) return parts;
    start = colon + 1;
  }
}

std::optional<std::pair<PublicKey, PublicKey>> parse_queue_key(std::string_view key) {
  const auto parts = split_stake_key(key);
  if (parts.size() != 4) return std::nullopt;
  auto delegator = parse_public_key(parts[2]);
  auto validator = parse_public_key(parts[3]);
  if (!delegator || !validator) return std::nullopt;
  return std::pair{*delegator, *validator};
}

Bytes encode_delegation_record(const DelegationRecord& record) { return *codec::compact_encode(record); }

Result<DelegationRecord> load_delegation_record(ByteView bytes, const PublicKey& delegator, const PublicKey& validator,
                                                std::string_view context) {
  auto decoded = codec::compact_decode<DelegationRecord>(bytes);
  if (!decoded) return Err(fmt::format("corrupt delegation record in {}: {}", context, decoded.error().message));
  if (decoded->delegator != delegator || decoded->validator != validator) {
    return Err(fmt::format("delegation record identity mismatch in {}: expected {} -> {}, found {} -> {}", context,
                           stake_key_b58(delegator), stake_key_b58(validator), stake_key_b58(decoded->delegator),
                           stake_key_b58(decoded->validator)));
  }
  return std::move(*decoded);
}

Status write_batch(storage::Store& db, storage::WriteBatch& batch) { return db.write(batch); }

runtime::Semaphore& staking_records_lock() {
  static runtime::Semaphore lock(1);
  return lock;
}

StakingManager::StakingManager(std::shared_ptr<storage::Database> db, GenesisStakeLookup genesis_stake)
    : db_(std::move(db)), genesis_stake_(std::move(genesis_stake)) {}

std::optional<std::uint64_t> StakingManager::genesis_stake(const PublicKey& validator) const {
  if (!genesis_stake_) return std::nullopt;
  return genesis_stake_(stake_key_b58(validator));
}

void init_global_staking_manager(std::shared_ptr<storage::Database> db, GenesisStakeLookup genesis_stake) {
  if (GLOBAL_STAKING_MANAGER.is_set()) {
    VLOG_WARN(kStakingLogTarget, "Global staking manager already initialized");
    return;
  }
  auto manager = std::make_shared<StakingManager>(std::move(db), std::move(genesis_stake));
  if (!GLOBAL_STAKING_MANAGER.set(std::move(manager))) {
    VLOG_WARN(kStakingLogTarget, "Global staking manager already initialized");
  }
}

std::optional<std::uint64_t> read_stake_amount(ByteView value) {
  if (value.size() != 8) return std::nullopt;
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | value[static_cast<std::size_t>(i)];
  return v;
}

}  // namespace velta::staking
