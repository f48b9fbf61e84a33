#include "blockchain/state/chain_helpers.hpp"

#include <algorithm>

#include "crypto/blake3.hpp"
#include "storage/checkpoint.hpp"
#include "storage/schema.hpp"
#include "util/base58.hpp"
#include "util/env.hpp"
#include "util/hex.hpp"

namespace velta::blockchain {

std::uint64_t latest_block_index(const Blockchain& chain) {
  std::uint64_t tip = chain.chain.empty() ? 0 : chain.chain.back().index;
  return std::max({chain.highest_index, chain.largest_indexed(), tip});
}

std::string legacy_transaction_identity(const transaction::Transaction& tx) {
  return util::hex_encode(crypto::blake3(transaction_signing_bytes(tx, false)));
}

u128 load_burned_supply(const storage::Store& db) {
  auto cf = db.cf(storage::META_CF);
  if (cf == nullptr) return 0;
  auto value = db.get(cf, storage::META_BURNED_SUPPLY);
  if (!value || !*value || (*value)->size() != 16) return 0;
  u128 total = 0;
  for (std::uint8_t b : **value) total = (total << 8) | b;
  return total;
}

Status flush_database_wal(storage::Store& db) { return storage::flush_wal_with_sync_policy(db); }

std::shared_ptr<storage::DaridArozer> ultra_ledger_handle() {
  const auto* cell = storage::ULTRA_LEDGER.get();
  return cell == nullptr ? nullptr : *cell;
}

bool validator_key_matches(std::string_view expected, const std::array<std::uint8_t, 32>& public_key) {
  return util::base58_encode(public_key) == expected;
}

std::vector<Block> get_blocks_in_slot_range(const Blockchain& chain, std::uint64_t first_slot,
                                            std::uint64_t last_slot) {
  std::vector<Block> out;
  if (last_slot < first_slot) return out;
  for (const Block& b : chain.chain) {
    if (b.slot >= first_slot && b.slot <= last_slot && !b.is_snapshot_stub) out.push_back(b);
  }
  return out;
}

}  // namespace velta::blockchain
