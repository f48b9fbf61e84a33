#pragma once
// generate_block_for_slot: builds, dry-runs and signs the block this node proposes for a slot
// it leads. Nothing is stored in the chain; transactions taken from the fabric that do not
// end up in the returned block go back to the fabric on every exit path, cancellation
// included (except those dropped by a filter or a failing signature).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blockchain/block.hpp"
#include "blockchain/block_apply_result.hpp"
#include "blockchain/production/tx_selection.hpp"
#include "blockchain/state/chain_state.hpp"
#include "crypto/ed25519.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"

namespace velta::blockchain::production {

// VELTA_BLOCK_DRY_RUN_TIMEOUT_SECS: unsigned decimal with an optional "+"; anything else 20.
std::uint64_t dry_run_timeout_secs_from_text(const std::optional<std::string>& text);
std::uint64_t dry_run_timeout_secs();

// The provisional transaction root: 64 zeros for none, the hash itself for one, else the
// Merkle root over BLAKE3 of each hash.
std::string provisional_tx_root(const std::vector<Hash32>& tx_hashes);

struct GenerationServices {
  std::string node_id;
  crypto::Ed25519KeyPair identity;
  // Wall-clock slot + 10, or nothing without a genesis time.
  std::function<std::optional<std::uint64_t>()> production_slot_cap;
  // The latest proof-of-history hash, or nothing while the history is empty.
  std::function<std::optional<Hash32>()> latest_poh_hash;
  // The parent block by exact hash from the database (blocking is fine: small read).
  std::function<std::optional<Block>(const std::string&)> database_block_by_hash;
  // Batch signature check: the positions of the transactions that fail.
  std::function<std::vector<std::size_t>(const TxList&, std::uint64_t slot)> failing_signatures;
  // The dry run of the provisional block with its parent (or none). It owns its inputs and
  // writes nothing, so a time-out abandons only the wait.
  std::function<runtime::Task<Result<BlockApplyResult, std::string>>(Block, std::optional<Block>)> dry_run;
  // Persists the block's cross-shard messages (only when a fabric exists); may be empty.
  std::function<runtime::Task<void>(const Block&)> persist_cross_shard;
  // Caches the dry-run result for the block store (insert_produced_block_result).
  std::function<void(const std::string& hash, BlockApplyResult)> cache_result;
  SelectionServices selection;
  // The transaction cap, read at every generation; 256 when empty.
  std::function<std::uint64_t()> tx_cap;
  std::chrono::seconds dry_run_timeout{20};
};

runtime::Task<Result<Block, std::string>> generate_block_for_slot(std::uint64_t slot, std::uint64_t parent_index,
                                                                  std::string parent_hash,
                                                                  std::shared_ptr<ChainLock> chain_state,
                                                                  const GenerationServices& services);

}  // namespace velta::blockchain::production

namespace velta::storage {
class Database;
}

namespace velta::blockchain::production {

// The node's bindings: the dry run is execute_block_transactions over the node's execution
// services (reporting applied transactions), the signature check is theirs per transaction,
// the parent comes from the database by exact hash, the result goes to
// insert_produced_block_result, VELTA_BLOCK_DRY_RUN_TIMEOUT_SECS, the adaptive cap and the
// node's selection services. The caller fills in the identity, node id, proof-of-history
// reader and the production slot cap.
GenerationServices node_generation_services(std::shared_ptr<storage::Database> database,
                                            std::shared_ptr<ChainLock> chain_state);

}  // namespace velta::blockchain::production
