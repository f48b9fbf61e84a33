#include "blockchain/state/tx_dedup_window.hpp"

#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "codec/compact.hpp"
#include "storage/block_lookup.hpp"
#include "storage/ledger_reads.hpp"
#include "storage/schema.hpp"
#include "transaction/canonical.hpp"

namespace velta::blockchain {
namespace {

BlockchainError dedup_missing_ancestor(const std::string& hash, const Block& block) {
  return BlockchainError(BlockchainErrorKind::Validation,
                         fmt::format("missing authenticated ancestor {} inside transaction dedup window for block {} "
                                     "slot {}",
                                     std::string_view(hash).substr(0, 16), block.index, block.slot));
}

bool dedup_is_genesis_parent(const std::string& cursor) {
  return cursor.find_first_not_of('0') == std::string::npos;
}

// The ancestor's entry from storage: its body, or for a snapshot stub its recorded list.
std::shared_ptr<const AncestorTxEntry> dedup_load_entry(const storage::Database& db, const std::string& hash) {
  auto loaded = storage::get_block_by_hash(db, hash);
  if (!loaded) return nullptr;
  auto entry = std::make_shared<AncestorTxEntry>();
  entry->previous_hash = loaded->previous_hash;
  entry->slot = loaded->slot;
  if (!loaded->is_snapshot_stub) {
    entry->tx_hashes.reserve(loaded->transactions.size());
    for (const auto& tx : loaded->transactions) entry->tx_hashes.push_back(transaction::canonical_tx_hash(tx));
    return entry;
  }
  const std::string key = std::string(kSnapshotAncestryTxPrefix) + hash;
  auto value = storage::read_cf_value(db.db().cf(storage::META_CF), db, key);
  if (!value) return nullptr;
  auto list = codec::compact_decode<std::vector<std::string>>(*value);
  if (!list) return nullptr;
  entry->tx_hashes = std::move(*list);
  return entry;
}

}  // namespace

AncestorTxCache::AncestorTxCache(std::size_t limit, std::size_t shards) : limit_(limit) {
  shards_.reserve(shards == 0 ? 1 : shards);
  for (std::size_t i = 0; i < (shards == 0 ? 1 : shards); ++i) shards_.push_back(std::make_unique<Shard>());
}

AncestorTxCache::Shard& AncestorTxCache::shard_for(const std::string& key) const {
  return *shards_[std::hash<std::string>{}(key) % shards_.size()];
}

std::shared_ptr<const AncestorTxEntry> AncestorTxCache::get(const std::string& block_hash) const {
  const Shard& shard = shard_for(block_hash);
  std::shared_lock lock(shard.mutex);
  auto it = shard.map.find(block_hash);
  return it == shard.map.end() ? nullptr : it->second;
}

void AncestorTxCache::insert(const std::string& block_hash, std::shared_ptr<const AncestorTxEntry> entry) {
  {
    const Shard& shard = shard_for(block_hash);
    std::shared_lock lock(shard.mutex);
    if (shard.map.contains(block_hash)) return;
  }
  const std::size_t count = size_.load();
  if (count >= limit_) evict(count / 4 == 0 ? 1 : count / 4);
  Shard& shard = shard_for(block_hash);
  std::unique_lock lock(shard.mutex);
  if (shard.map.try_emplace(block_hash, std::move(entry)).second) size_.fetch_add(1);
}

void AncestorTxCache::evict(std::size_t count) {
  for (auto& shard : shards_) {
    if (count == 0) return;
    std::unique_lock lock(shard->mutex);
    for (auto it = shard->map.begin(); it != shard->map.end() && count > 0; --count) {
      it = shard->map.erase(it);
      size_.fetch_sub(1);
    }
  }
}

void AncestorTxCache::clear() {
  for (auto& shard : shards_) {
    std::unique_lock lock(shard->mutex);
    size_.fetch_sub(shard->map.size());
    shard->map.clear();
  }
}

AncestorTxCache& ANCESTOR_TX_CACHE() {
  static AncestorTxCache cache;
  return cache;
}

Result<std::set<std::string>, BlockchainError> collect_ancestor_duplicate_txs(const storage::Database& db,
                                                                             const Block& block,
                                                                             AncestorTxCache& cache) {
  std::set<std::string> duplicates;
  if (block.transactions.empty()) return duplicates;
  std::set<std::string> own;
  for (const auto& tx : block.transactions) own.insert(transaction::canonical_tx_hash(tx));
  const std::uint64_t floor = block.slot > kDedupWindowSlots ? block.slot - kDedupWindowSlots : 0;
  std::string cursor = block.previous_hash;
  for (std::size_t visited = 0;;) {
    if (dedup_is_genesis_parent(cursor)) return duplicates;
    ++visited;
    auto entry = cache.get(cursor);
    if (!entry) {
      entry = dedup_load_entry(db, cursor);
      if (!entry) return Err(dedup_missing_ancestor(cursor, block));
      cache.insert(cursor, entry);
    }
    if (entry->slot < floor) return duplicates;
    for (const auto& h : entry->tx_hashes) {
      if (own.contains(h)) duplicates.insert(h);
    }
    cursor = entry->previous_hash;
    if (visited >= kDedupMaxAncestors) return duplicates;
  }
}

}  // namespace velta::blockchain
