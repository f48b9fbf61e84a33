#pragma once
// Admission into the fabric: the claim, the shard choice and the cross-shard audit
// (fabric_admit_transaction), the fabric's own checks with lane choice and scoring
// (fabric_ingest), and the return path of drained transactions that did not make a block
// (shard_fabric_enqueue).
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "transaction/transaction.hpp"
#include "tx_fabric/fabric.hpp"
#include "util/result.hpp"

namespace velta::storage {
class Database;
}
namespace velta::blockchain {
class Blockchain;
}
namespace velta::runtime {
template <class T>
class RwLock;
}

namespace velta::tx_fabric {

// VELTA_COMPACT_TX_ACTIVATION_SLOT at each call: trimmed unsigned decimal with an optional
// "+"; anything else (unset included) gives never, the largest u64.
std::uint64_t compact_tx_activation_slot();
// Whether signatures at `slot` are checked over the compact form first.
bool compact_signing_active(std::uint64_t slot);

// The slot of the block with this hash in `db` (get_block_by_hash), or nothing. Blocking.
std::optional<std::uint64_t> database_anchor_slot(const storage::Database& db, std::string_view hash_hex);

// The node's ingest environment: the main database's readiness and its block-by-hash
// lookup (get_block_by_hash on GLOBAL_DATABASE); the chain state's slots and its window of
// blocks (GLOBAL_BLOCKCHAIN_STATE, only when its lock is free at once); EVM transactions
// checked by verify_evm_wrapper.
IngestEnvironment process_ingest_environment();

// What the admission anchor reads of the chain state (read-locked by the caller).
blockchain::ChainStateSlots chain_state_slots(const blockchain::Blockchain& state);
// As above, or nothing when its lock is taken.
std::optional<blockchain::ChainStateSlots> chain_state_slots_now(runtime::RwLock<blockchain::Blockchain>& chain);
// The slot of the newest block of the chain state's window with this hash, or nothing (also
// when its lock is taken).
std::optional<std::uint64_t> chain_anchor_slot_now(runtime::RwLock<blockchain::Blockchain>& chain,
                                                   std::string_view hash_hex);

// Signature check of an EvmTransfer or EvmContract against the raw EVM transaction it
// carries in `token_op` (tx_fabric/evm_wrapper.cpp).
Status verify_evm_wrapper(const transaction::Transaction& tx);

// The fabric's admission checks and the insertion into `lanes`. `verified` (native batch
// path) skips hash normalisation, database, window and signature checks.
AdmissionResult<AdmittedTx> fabric_ingest(transaction::Transaction tx, std::uint64_t slot, bool verified,
                                          TxFabric& f, LaneSet& lanes);

// Replaces tx_hash with the canonical hash, reserves a claim (expiry from `anchor`),
// audits a cross-shard Transfer when `audit`, and ingests into the sender's shard; a failed
// ingest gives the claim back.
AdmissionResult<AdmittedTx> fabric_admit_transaction(TxFabric& f, transaction::Transaction tx,
                                                     std::uint64_t anchor, bool verified, bool audit);
inline AdmissionResult<AdmittedTx> shard_fabric_admit(TxFabric& f, transaction::Transaction tx, std::uint64_t slot,
                                                      bool hash_trusted, bool audit) {
  return fabric_admit_transaction(f, std::move(tx), slot, hash_trusted, audit);
}

// Puts transactions drained for `slot` but left out of its block back into their lanes,
// without the admission checks; a claim already held is kept.
void shard_fabric_enqueue(TxFabric& f, std::vector<transaction::Transaction> txs, std::uint64_t slot);

// Records every Transfer of the batch whose sender and recipient lie in different shards.
void audit_cross_shard_batch(TxFabric& f, const std::vector<transaction::Transaction>& txs, std::uint64_t slot);

// The fee a transaction needs under contention `h`: min_fee x ((h - soft) x step + 1),
// rounded to the nearest unit and clamped to the u64 range.
std::uint64_t hotspot_required_fee(const FabricConfig& config, std::uint32_t h);

}  // namespace velta::tx_fabric
