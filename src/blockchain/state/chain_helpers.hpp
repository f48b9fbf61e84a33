#pragma once
// Small chain routines many subsystems share: the chain height, a transaction's signing bytes
// and legacy identity, the stored burned supply, the write-ahead-log flush with its sync
// policy, the accessors of two process-wide objects and a validator key comparison. Each is
// synchronous, takes no lock of its own and keeps no state.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "account/account_caches.hpp"
#include "blockchain/state/chain_state.hpp"
#include "storage/ledger.hpp"
#include "storage/store.hpp"
#include "transaction/canonical.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"
#include "util/u128.hpp"

namespace velta::blockchain {

// The largest of the recorded latest height, the largest height ever indexed by hash and the
// tip's index (each 0 when empty); answered from the chain object's running maxima. The
// caller holds the chain lock.
std::uint64_t latest_block_index(const Blockchain& chain);
inline std::uint64_t latest_block_index(const ChainReadGuard& chain) { return latest_block_index(*chain); }
inline std::uint64_t latest_block_index(const ChainWriteGuard& chain) { return latest_block_index(*chain); }

// Copies of the window's blocks with first_slot <= slot <= last_slot that are not snapshot
// stubs, in window order; empty when last_slot < first_slot. The caller holds the chain lock.
std::vector<Block> get_blocks_in_slot_range(const Blockchain& chain, std::uint64_t first_slot,
                                            std::uint64_t last_slot);
// The canonical signing bytes ("TX::v3|" form when `contract_form`, else "TX::v2|").
inline Bytes transaction_signing_bytes(const transaction::Transaction& tx, bool contract_form) {
  return transaction::canonical_signing_message(tx, contract_form);
}

// BLAKE3 of the "TX::v2|" signing bytes as 64 lowercase hex digits, whatever the type.
std::string legacy_transaction_identity(const transaction::Transaction& tx);

// meta_cf "burned_supply" as a big-endian u128; 0 when the family or key is missing, the read
// fails or the value is not exactly 16 bytes.
u128 load_burned_supply(const storage::Store& db);

// Flushes the write-ahead log, syncing as util::wal_sync_enabled() decides at this call; the
// database's error is returned unchanged.
Status flush_database_wal(storage::Store& db);

// The process-wide account map, created on first use.
inline account::AccountMap& accounts_map() { return account::ACCOUNTS(); }

// The ledger object once start-up has set it; nullptr before.
std::shared_ptr<storage::DaridArozer> ultra_ledger_handle();

// Base58 of `public_key` equals `expected` byte for byte.
bool validator_key_matches(std::string_view expected, const std::array<std::uint8_t, 32>& public_key);

}  // namespace velta::blockchain
