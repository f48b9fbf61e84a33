#include "blockchain/intake/block_delivery.hpp"

#include <optional>
#include <utility>

#include "blockchain/execution/block_helpers.hpp"
#include "blockchain/execution/block_validation.hpp"
#include "blockchain/execution/node_execution_services.hpp"
#include "blockchain/genesis_block.hpp"
#include "blockchain/log_target.hpp"
#include "blockchain/production/proposal_records.hpp"
#include "blockchain/store/block_store.hpp"
#include "poh/poh_store.hpp"
#include "runtime/blocking_pool.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"

namespace velta::blockchain {
namespace {

// The parent from the in-memory chain: the newest block when it is the one, else the block
// at the height the hash index gives for `previous_hash`.
std::optional<Block> delivery_parent_in_memory(const Blockchain& chain, const std::string& previous_hash) {
  if (chain.chain.empty()) return std::nullopt;
  if (chain.chain.back().hash == previous_hash) return chain.chain.back();
  auto indexed = chain.block_index_by_hash().find(previous_hash);
  if (indexed == chain.block_index_by_hash().end()) return std::nullopt;
  for (auto it = chain.chain.rbegin(); it != chain.chain.rend(); ++it) {
    if (it->index == indexed->second) return *it;
  }
  return std::nullopt;
}

runtime::Task<Result<Block, std::string>> delivery_find_parent(const Block& block, const BlockDeliveryServices& services) {
  if (block.index == 0) co_return compute_genesis_hash();
  if (services.execution.chain) {
    auto guard = co_await services.execution.chain->read();
    if (auto parent = delivery_parent_in_memory(*guard, block.previous_hash)) co_return std::move(*parent);
  }
  const std::uint64_t height = block.index - 1;
  if (auto db = services.execution.database) {
    auto loading = runtime::run_blocking([db, height] { return load_block_by_index(*db, height); });
    auto stored = co_await std::move(loading);
    if (stored && *stored) co_return std::move(**stored);
  }
  co_return Err(fmt::format("Previous block {} not found", height));
}

}  // namespace

SeenBlockHashes& SEEN_BLOCK_HASHES() {
  static SeenBlockHashes set;
  return set;
}

void trim_block_hash_sets() {
  trim_block_hash_set(SEEN_BLOCK_HASHES(), [](std::size_t n) {
    VLOG_INFO(kChainLogTarget, "[GC] SEEN_BLOCK_HASHES exceeded 50K entries ({}), evicting ~20%", n);
  });
  trim_block_hash_set(production::BROADCASTED_BLOCKS(), [](std::size_t) {
    VLOG_INFO(kChainLogTarget, "[GC] BROADCASTED_BLOCKS exceeded 50K entries, evicting ~20%");
  });
  trim_block_hash_set(ACCOUNTS_COMMITTED_BLOCKS(), [](std::size_t n) {
    VLOG_INFO(kChainLogTarget, "[GC] ACCOUNTS_COMMITTED_BLOCKS exceeded 50K entries ({}), evicting ~20%", n);
  });
}

BlockDeliveryServices node_block_delivery_services(std::shared_ptr<const storage::Database> database,
                                                   std::shared_ptr<ChainLock> chain) {
  BlockDeliveryServices services;
  services.execution = node_block_execution_services(std::move(database), std::move(chain));
  return services;
}

runtime::Task<Status> process_block(const Block& block, const BlockDeliveryServices& services) {
  if (block.slot == 0 && block.index != 0) {
    VLOG_ERROR(kChainLogTarget, "[ProcessBlock] Invalid block slot: 0 for non-genesis block index {}.", block.index);
    co_return Err(fmt::format("Invalid block slot: 0 for non-genesis block index {}", block.index));
  }
  if (SEEN_BLOCK_HASHES().contains(block.hash)) {
    VLOG_INFO(kChainLogTarget, "Already processed block {}", block.index);
    co_return Status{};
  }
  trim_block_hash_sets();
  VLOG_INFO(kChainLogTarget, "[ProcessBlock] Received Block #{} Slot {}", block.index, block.slot);

  auto finding = delivery_find_parent(block, services);
  auto found = co_await std::move(finding);
  if (!found) co_return Err(std::move(found).error());
  const Block& parent = *found;

  if (block.index != 0) {
    auto poh = util::hex_decode(block.poh);
    if (!poh) co_return Err(fmt::format("Invalid PoH hex for block {}", block.index));
    auto parent_poh = util::hex_decode(parent.poh);
    if (!parent_poh) co_return Err(fmt::format("Invalid PoH hex for previous block {}", parent.index));
    // A producer's poh is its own newest history entry, which does not follow another
    // producer's: the link is reported, not enforced (the temporal anchor carries the
    // sequential-work check).
    const bool linked = poh::validate_poh_sequence(poh::PohEntry{std::move(*poh), block.index},
                                                   poh::PohEntry{std::move(*parent_poh), parent.index});
    VLOG_DEBUG(kChainLogTarget, "[ProcessBlock] PoH link of block #{} to its parent: {}", block.index,
               linked ? "follows" : "does not follow");
  }

  auto validating = validate_block(block, parent, services.execution);
  if (auto valid = co_await std::move(validating); !valid) {
    const std::string text = valid.error().to_string();
    VLOG_ERROR(kChainLogTarget, "Block #{} validation failed: {}", block.index, text);
    co_return Err(fmt::format("Block validation failed: {}", text));
  }
  // Only a block that validated counts as seen: neither the hash nor the signature covers
  // the index, so a broken copy must not shadow the real block.
  SEEN_BLOCK_HASHES().try_insert(block.hash, 0);

  VLOG_INFO(kChainLogTarget, "[ProcessBlock] Queueing block #{} for pipeline", block.index);
  storage::ProposedBlocks& proposed = services.proposed != nullptr ? *services.proposed : storage::PROPOSED_BLOCKS();
  auto inserting = production::insert_proposed_block(proposed, block);
  co_await std::move(inserting);
  co_return Status{};
}

}  // namespace velta::blockchain
