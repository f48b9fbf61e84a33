#include "storage/block_by_hash.hpp"

#include "blockchain/stored_block.hpp"
#include "runtime/blocking_pool.hpp"
#include "storage/block_cache.hpp"
#include "storage/schema.hpp"
#include "util/log.hpp"

namespace velta::storage {
namespace {

using blockchain::Block;

std::atomic<std::uint64_t> BLOCK_SCAN_ERRORS{0};

// The value as a block whose hash is `hash`, trying the stored forms in order; the first
// form that reads decides. Blocks read in a stored block form are cached.
std::optional<Block> block_with_hash(ByteView value, std::string_view hash) {
  if (auto block = blockchain::decode_stored_block(value)) {
    if (block->hash != hash) return std::nullopt;
    cache_block(*block);
    return std::move(*block);
  }
  if (auto stored = blockchain::decode_legacy_stored_block(value)) {
    if (stored->hash != hash) return std::nullopt;
    return blockchain::stored_block_into_block(std::move(*stored)).block;
  }
  if (auto stored = blockchain::deserialize_stored_block_json(value)) {
    if (stored->hash != hash) return std::nullopt;
    return blockchain::stored_block_into_block(std::move(*stored)).block;
  }
  return std::nullopt;
}

}  // namespace

bool is_block_hash_text(std::string_view hash) {
  if (hash.size() != 64) return false;
  for (char c : hash) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::uint64_t block_scan_errors() { return BLOCK_SCAN_ERRORS.load(); }

std::optional<Block> find_block_by_hash(const Database& database, std::string_view hash) {
  if (!is_block_hash_text(hash)) return std::nullopt;
  if (auto cached = cached_block_lookup(hash)) return cached;
  if (is_block_recently_missing(hash)) return std::nullopt;

  Store& db = database.db();
  ColumnFamily blocks = db.cf(BLOCKS_CF);
  if (!blocks) {
    mark_block_missing(hash);
    return std::nullopt;
  }
  if (ColumnFamily indexes = db.cf(INDEXES_CF)) {
    std::string index_key(BLOCK_HASH_INDEX_PREFIX);
    index_key.append(hash);
    if (auto key = db.get(indexes, index_key); key && key->has_value()) {
      if (auto value = db.get(blocks, **key); value && value->has_value()) {
        if (auto found = block_with_hash(**value, hash)) return found;
      }
    }
  }
  Cursor c = db.cursor(blocks);
  for (c.seek_to_first(); c.valid(); c.next()) {
    if (auto found = block_with_hash(c.value(), hash)) return found;
  }
  if (auto st = c.status(); !st) {
    BLOCK_SCAN_ERRORS.fetch_add(1);
    VLOG_WARN(kStorageLogTarget, "Block lookup by hash {} stopped on a read error: {}", hash, st.error());
    return std::nullopt;
  }
  mark_block_missing(hash);
  return std::nullopt;
}

runtime::Task<std::optional<Block>> get_block_by_hash_async(std::shared_ptr<const Database> db, std::string hash) {
  if (!is_block_hash_text(hash)) co_return std::nullopt;
  if (auto cached = cached_block_lookup(hash)) co_return cached;
  if (is_block_recently_missing(hash)) co_return std::nullopt;
  auto walk = [db, hash] { return find_block_by_hash(*db, hash); };
  co_return co_await runtime::run_blocking(std::move(walk));
}

runtime::Task<std::optional<Block>> iterate_ledger_blocks(std::shared_ptr<const Database> ledger, std::string hash) {
  return get_block_by_hash_async(std::move(ledger), std::move(hash));
}

}  // namespace velta::storage
