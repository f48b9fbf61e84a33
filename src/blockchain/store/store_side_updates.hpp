#pragma once
// What the block store brings in line with a committed block in other subsystems' memory:
// the QMX token state, the EVM accounts its state changes name, and the fabric's lanes.
#include <cstddef>
#include <string>
#include <vector>

#include "blockchain/block.hpp"
#include "blockchain/state_delta.hpp"
#include "storage/index_records.hpp"
#include "storage/indexed_block.hpp"
#include "contract/token_records.hpp"

namespace velta::tx_fabric {
class TxFabric;
}

namespace velta::blockchain {

// Applies the "qmx_mint:" and "qmx_acct:" writes to the cached token state: a value decodes
// into the record under the id after the prefix, an empty value removes it. Keys that are not
// UTF-8, shorter than 9 bytes or of another prefix, and values that do not decode, are skipped.
// The caller holds the state's write lock.
void sync_qmx_cache_from_kv_writes(contract::TokenProgramState& state, const std::vector<KvUpdate>& writes);
inline void refresh_qmx_state_from_kv(contract::TokenProgramState& state, const std::vector<KvUpdate>& writes) {
  sync_qmx_cache_from_kv_writes(state, writes);
}

// "0x" and 40 lower-case hex digits of each address the changes name, first appearance first.
std::vector<std::string> touched_evm_addresses(const std::vector<EvmStateChange>& changes);
inline std::vector<std::string> evm_touched_addresses(const std::vector<EvmStateChange>& changes) {
  return touched_evm_addresses(changes);
}

// Removes the transactions from every lane of the fabric, releases their bookkeeping, and
// marks every hash seen and confirmed. The number of entries removed.
std::size_t purge_committed_from_fabric(tx_fabric::TxFabric& fabric, const std::vector<std::string>& tx_hashes);
inline std::size_t purge_fabric_transactions(tx_fabric::TxFabric& fabric, const std::vector<std::string>& tx_hashes) {
  return purge_committed_from_fabric(fabric, tx_hashes);
}

// The storage keys (canonical_tx_hash) of the block's transactions, in block order.
std::vector<std::string> block_tx_keys(const Block& block);
// The indexer's entries of a block stored under `height`: the block (fees summed wrapping) and
// one Confirmed transaction entry per transaction.
storage::IndexedBlock indexed_block_entry(const Block& block, std::uint64_t height);
std::vector<storage::IndexedTransaction> indexed_block_transactions(const Block& block, std::uint64_t height);

}  // namespace velta::blockchain
