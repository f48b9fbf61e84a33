#include "blockchain/state/block_batch_staging.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "codec/compact.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "util/env.hpp"

namespace velta::blockchain {

std::uint64_t state_delta_retention_blocks() {
  const auto retention =
      util::env_unsigned<std::uint64_t>("VELTA_STATE_DELTA_RETENTION_BLOCKS", DEFAULT_STATE_DELTA_RETENTION_BLOCKS);
  return std::max(retention, MIN_STATE_DELTA_RETENTION_BLOCKS);
}

Status stage_state_delta(const storage::Store& db, storage::WriteBatch& batch, std::uint64_t index, ByteView delta) {
  storage::ColumnFamily deltas = db.cf(storage::STATE_DELTAS_CF);
  if (deltas == nullptr) return Err(fmt::format("missing {} column family", storage::STATE_DELTAS_CF));
  batch.put(deltas, storage::be8(index), delta);
  const std::uint64_t retention = state_delta_retention_blocks();
  if (index >= retention) batch.del(deltas, storage::be8(index - retention));
  return {};
}

Status stage_contract_records(const storage::Store& db, storage::WriteBatch& batch,
                              const std::vector<contract::Contract>& records) {
  if (records.empty()) return {};
  storage::ColumnFamily contracts = db.cf(storage::CONTRACTS_CF);
  if (contracts == nullptr) return Err("CF 'contracts' not found");
  for (const auto& record : records) {
    auto encoded = codec::compact_encode(record);
    if (!encoded) return Err(fmt::format("Failed to serialize contract {}: {}", record.address, encoded.error().message));
    batch.put(contracts, record.address, *encoded);
  }
  return {};
}

}  // namespace velta::blockchain
