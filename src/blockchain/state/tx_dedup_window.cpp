#include "blockchain/state/tx_dedup_window.hpp"

#include <functional>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "blockchain/block_predicates.hpp"
#include "codec/compact.hpp"
#include "crypto/siphash.hpp"
#include "storage/block_lookup.hpp"
#include "storage/ledger_reads.hpp"
#include "storage/schema.hpp"
#include "transaction/canonical.hpp"
#include "util/hex.hpp"

namespace velta::blockchain {
namespace {

BlockchainError dedup_missing_ancestor(const std::string& hash, const Block& block) {
  return BlockchainError(BlockchainErrorKind::Validation,
                         fmt::format("missing authenticated ancestor {} inside transaction dedup window for block {} "
                                     "slot {}",
                                     std::string_view(hash).substr(0, 16), block.index, block.slot));
}

const crypto::SipKey& dedup_hash_key() {
  static const crypto::SipKey key = [] {
    std::random_device random;
    crypto::SipKey k{};
    for (auto& byte : k) byte = static_cast<std::uint8_t>(random());
    return k;
  }();
  return key;
}

// The bytes of a canonical transaction hash text; none for any other text (64 lowercase hex
// digits are the only form canonical_tx_hash writes, so no other text can ever match one).
std::optional<Hash32> dedup_hash_bytes(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  Hash32 out{};
  if (!util::hex_decode_into(text, out)) return std::nullopt;
  return out;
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
    for (const auto& tx : loaded->transactions) {
      if (auto bytes = dedup_hash_bytes(transaction::canonical_tx_hash(tx))) entry->tx_hashes.push_back(*bytes);
    }
    return entry;
  }
  const std::string key = std::string(kSnapshotAncestryTxPrefix) + hash;
  auto value = storage::read_cf_value(db.db().cf(storage::META_CF), db, key);
  if (!value) return nullptr;
  auto list = codec::compact_decode<std::vector<std::string>>(*value);
  if (!list) return nullptr;
  entry->tx_hashes.reserve(list->size());
  for (const auto& text : *list) {
    if (auto bytes = dedup_hash_bytes(text)) entry->tx_hashes.push_back(*bytes);
  }
  return entry;
}

// The entry of `hash`: the cached one, else the stored one (then cached); null when neither.
std::shared_ptr<const AncestorTxEntry> dedup_entry(const storage::Database& db, AncestorTxCache& cache,
                                                   const std::string& hash) {
  auto entry = cache.get(hash);
  if (entry) return entry;
  entry = dedup_load_entry(db, hash);
  if (entry) cache.insert(hash, entry);
  return entry;
}

void dedup_count(DedupWindowState& w, const AncestorTxEntry& entry, bool add) {
  for (const Hash32& h : entry.tx_hashes) {
    if (add) {
      ++w.counts[h];
    } else if (auto it = w.counts.find(h); it != w.counts.end() && --it->second == 0) {
      w.counts.erase(it);
    }
  }
}

void dedup_reset(DedupWindowState& w, std::string below, std::shared_ptr<const AncestorTxEntry> below_entry) {
  w.blocks.clear();
  w.counts.clear();
  w.below = std::move(below);
  w.below_entry = std::move(below_entry);
}

// Puts `parent` on top of the window: the window already ends there, or it is the child of the
// top, or it is inside the window (the blocks above it go), or the window starts afresh under it.
Status dedup_move_to(const storage::Database& db, AncestorTxCache& cache, DedupWindowState& w,
                     const std::string& parent, const Block& block, BlockchainError& failure) {
  if (w.blocks.empty() ? w.below == parent : w.blocks.back().hash == parent) return {};
  auto entry = dedup_entry(db, cache, parent);
  if (!entry) {
    failure = dedup_missing_ancestor(parent, block);
    return Err("missing");
  }
  if (!w.blocks.empty() && entry->previous_hash == w.blocks.back().hash &&
      entry->slot > w.blocks.back().entry->slot) {
    dedup_count(w, *entry, true);
    w.blocks.push_back({parent, std::move(entry)});
    return {};
  }
  for (std::size_t i = w.blocks.size(); i-- > 0;) {
    if (w.blocks[i].hash != parent) continue;
    while (w.blocks.size() > i + 1) {
      dedup_count(w, *w.blocks.back().entry, false);
      w.blocks.pop_back();
    }
    return {};
  }
  dedup_reset(w, parent, std::move(entry));
  return {};
}

enum class DedupFit { Fits, Missing, Walk };

// Fits the window to `floor`: the blocks below it leave at the bottom, and the ancestors at or
// above it that are not in yet come in, down to the first block below it or the genesis parent.
// Walk when the ancestry is not one the window can hold (slots that do not rise, or more blocks
// than a walk visits): the caller walks instead.
DedupFit dedup_fit(const storage::Database& db, AncestorTxCache& cache, DedupWindowState& w, std::uint64_t floor,
                   const Block& block, BlockchainError& failure) {
  while (!w.blocks.empty() && w.blocks.front().entry->slot < floor) {
    dedup_count(w, *w.blocks.front().entry, false);
    w.below = std::move(w.blocks.front().hash);
    w.below_entry = std::move(w.blocks.front().entry);
    w.blocks.pop_front();
  }
  for (;;) {
    if (is_null_hash(w.below)) return DedupFit::Fits;
    if (!w.below_entry) {
      w.below_entry = dedup_entry(db, cache, w.below);
      if (!w.below_entry) {
        failure = dedup_missing_ancestor(w.below, block);
        return DedupFit::Missing;
      }
    }
    if (w.below_entry->slot < floor) return DedupFit::Fits;
    if (!w.blocks.empty() && w.below_entry->slot >= w.blocks.front().entry->slot) return DedupFit::Walk;
    if (w.blocks.size() >= kDedupMaxAncestors) return DedupFit::Walk;
    dedup_count(w, *w.below_entry, true);
    std::string next = w.below_entry->previous_hash;
    w.blocks.push_front({std::move(w.below), std::move(w.below_entry)});
    w.below = std::move(next);
    w.below_entry.reset();
  }
}

// The walk along previous_hash links, for ancestries the window does not hold.
Result<std::set<std::string>, BlockchainError> dedup_walk(const storage::Database& db, const Block& block,
                                                          AncestorTxCache& cache,
                                                          const std::vector<std::optional<Hash32>>& own,
                                                          std::span<const std::string> own_text) {
  std::unordered_map<Hash32, std::size_t, DedupHashKey> wanted;
  for (std::size_t i = 0; i < own.size(); ++i) {
    if (own[i]) wanted.emplace(*own[i], i);
  }
  std::set<std::string> duplicates;
  const std::uint64_t floor = block.slot > kDedupWindowSlots ? block.slot - kDedupWindowSlots : 0;
  std::string cursor = block.previous_hash;
  for (std::size_t visited = 0;;) {
    if (is_null_hash(cursor)) return duplicates;
    ++visited;
    auto entry = dedup_entry(db, cache, cursor);
    if (!entry) return Err(dedup_missing_ancestor(cursor, block));
    if (entry->slot < floor) return duplicates;
    for (const Hash32& h : entry->tx_hashes) {
      if (auto it = wanted.find(h); it != wanted.end()) duplicates.insert(own_text[it->second]);
    }
    cursor = entry->previous_hash;
    if (visited >= kDedupMaxAncestors) return duplicates;
  }
}

}  // namespace

std::size_t DedupHashKey::operator()(const Hash32& hash) const noexcept {
  return static_cast<std::size_t>(crypto::siphash13(dedup_hash_key(), ByteView(hash.data(), hash.size())));
}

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
  {
    std::lock_guard lock(window_mutex_);
    dedup_reset(window_, {}, nullptr);
  }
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
                                                                             AncestorTxCache& cache,
                                                                             std::span<const std::string> tx_hashes) {
  std::set<std::string> duplicates;
  if (block.transactions.empty()) return duplicates;
  std::vector<std::string> computed;
  if (tx_hashes.size() != block.transactions.size()) {
    computed.reserve(block.transactions.size());
    for (const auto& tx : block.transactions) computed.push_back(transaction::canonical_tx_hash(tx));
    tx_hashes = computed;
  }
  std::vector<std::optional<Hash32>> own;
  own.reserve(tx_hashes.size());
  for (const auto& text : tx_hashes) own.push_back(dedup_hash_bytes(text));
  if (is_null_hash(block.previous_hash)) return duplicates;

  const std::uint64_t floor = block.slot > kDedupWindowSlots ? block.slot - kDedupWindowSlots : 0;
  std::unique_lock lock(cache.window_mutex());
  DedupWindowState& w = cache.window();
  BlockchainError failure(BlockchainErrorKind::Validation, "");
  if (!dedup_move_to(db, cache, w, block.previous_hash, block, failure)) return Err(std::move(failure));
  switch (dedup_fit(db, cache, w, floor, block, failure)) {
    case DedupFit::Missing:
      return Err(std::move(failure));
    case DedupFit::Walk:
      dedup_reset(w, {}, nullptr);
      lock.unlock();
      return dedup_walk(db, block, cache, own, tx_hashes);
    case DedupFit::Fits:
      break;
  }
  for (std::size_t i = 0; i < own.size(); ++i) {
    if (own[i] && w.counts.contains(*own[i])) duplicates.insert(tx_hashes[i]);
  }
  return duplicates;
}

}  // namespace velta::blockchain
