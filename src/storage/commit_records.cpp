#include "storage/commit_records.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "util/base58.hpp"
#include "util/env.hpp"

namespace velta::storage {
namespace {

constexpr std::uint64_t kDefaultDeltaRetention = 4096;
constexpr std::uint64_t kMinDeltaRetention = 512;
constexpr std::string_view kValidatorActivityPrefix = "val_activity:";

struct ValidatorActivityTable {
  std::shared_mutex mutex;
  std::map<std::array<std::uint8_t, 32>, std::uint64_t> last_slot;
  std::atomic<std::uint64_t> highest{0};
};

ValidatorActivityTable& validator_activity_table() {
  static ValidatorActivityTable table;
  return table;
}

}  // namespace

std::uint64_t state_delta_retention_blocks() {
  return std::max(util::env_unsigned<std::uint64_t>("VELTA_STATE_DELTA_RETENTION_BLOCKS", kDefaultDeltaRetention),
                  kMinDeltaRetention);
}

Status write_state_delta(const Store& db, WriteBatch& batch, std::uint64_t height, ByteView delta) {
  ColumnFamily deltas = db.cf(STATE_DELTAS_CF);
  if (!deltas) return Err(fmt::format("missing {} column family", STATE_DELTAS_CF));
  batch.put(deltas, be8(height), delta);
  const std::uint64_t retention = state_delta_retention_blocks();
  if (height >= retention) batch.del(deltas, be8(height - retention));
  return {};
}

void write_commit_marker(WriteBatch& batch, const Store& db, std::uint64_t slot, std::uint64_t index,
                         std::string_view hash) {
  ColumnFamily meta = db.cf(META_CF);
  if (!meta) return;
  batch.put(meta, META_ACCOUNTS_COMMITTED_SLOT, be8(slot));
  batch.put(meta, META_ACCOUNTS_COMMITTED_INDEX, be8(index));
  batch.put(meta, META_ACCOUNTS_COMMITTED_HASH, hash);
}

Status stage_contract_records(const Store& db, WriteBatch& batch, std::span<const contract::Contract> contracts) {
  if (contracts.empty()) return {};
  ColumnFamily cf = db.cf(CONTRACTS_CF);
  if (!cf) return Err("CF 'contracts' not found");
  for (const auto& c : contracts) {
    auto bytes = codec::compact_encode(c);
    if (!bytes) return Err(fmt::format("Failed to serialize contract {}: {}", c.address, bytes.error().message));
    batch.put(cf, c.address, *bytes);
  }
  return {};
}

std::string validator_activity_key(const std::array<std::uint8_t, 32>& validator) {
  std::string key(kValidatorActivityPrefix);
  key.append(validator.begin(), validator.end());
  return key;
}

void record_validator_activity(std::string_view validator_pubkey, std::uint64_t slot, Store* db) {
  auto decoded = util::base58_decode(validator_pubkey);
  if (!decoded || decoded->size() != 32) return;
  std::array<std::uint8_t, 32> key{};
  std::copy(decoded->begin(), decoded->end(), key.begin());
  ValidatorActivityTable& table = validator_activity_table();
  bool raised = false;
  {
    std::unique_lock lock(table.mutex);
    std::uint64_t& stored = table.last_slot.try_emplace(key, 0).first->second;
    if (stored < slot) {
      stored = slot;
      raised = true;
    }
  }
  if (raised && db != nullptr) {
    if (ColumnFamily meta = db->cf(META_CF)) (void)db->put(meta, validator_activity_key(key), le8(slot));
  }
  std::uint64_t highest = table.highest.load();
  while (slot > highest && !table.highest.compare_exchange_weak(highest, slot)) {
  }
}

std::optional<std::uint64_t> validator_activity_slot(const std::array<std::uint8_t, 32>& validator) {
  ValidatorActivityTable& table = validator_activity_table();
  std::shared_lock lock(table.mutex);
  auto it = table.last_slot.find(validator);
  if (it == table.last_slot.end()) return std::nullopt;
  return it->second;
}

std::uint64_t highest_validator_activity_slot() { return validator_activity_table().highest.load(); }

}  // namespace velta::storage
