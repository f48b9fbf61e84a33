#include "storage/block_lookup.hpp"

#include <algorithm>
#include <string>

#include <fmt/core.h>

#include "blockchain/block_json.hpp"
#include "blockchain/stored_block.hpp"
#include "storage/block_cache.hpp"
#include "storage/ledger.hpp"
#include "storage/records.hpp"
#include "storage/schema.hpp"
#include "transaction/transaction_compact.hpp"
#include "transaction/transaction_json.hpp"
#include "util/log.hpp"

namespace velta::storage {
namespace {

// Hash records written per batch while the one-time scan back-fills them.
constexpr std::size_t kBackfillSlice = 4096;

using blockchain::Block;

std::string_view prefix16(std::string_view s) { return s.substr(0, 16); }

std::string hash_index_key(std::string_view hash) {
  std::string key(BLOCK_HASH_INDEX_PREFIX);
  key.append(hash);
  return key;
}

// A stored value read in any of the forms `blocks` may hold.
struct DecodedValue {
  Block block;
  bool cacheable = false;  // read as a stored block form (not the legacy or JSON forms)
};

std::optional<DecodedValue> decode_any_block(ByteView value) {
  if (auto block = blockchain::decode_stored_block(value)) return DecodedValue{std::move(*block), true};
  if (auto stored = blockchain::decode_legacy_stored_block(value)) {
    return DecodedValue{blockchain::stored_block_into_block(std::move(*stored)).block, false};
  }
  if (auto json = blockchain::deserialize_block_json(value)) return DecodedValue{std::move(*json), false};
  return std::nullopt;
}

std::optional<Block> found(DecodedValue decoded, std::string_view how) {
  if (decoded.cacheable) {
    VLOG_DEBUG(kStorageLogTarget, "[get_block_by_hash] Found block #{} with hash {} ({})", decoded.block.index,
               prefix16(decoded.block.hash), how);
    cache_block(decoded.block);
  }
  return std::move(decoded.block);
}

}  // namespace

Result<std::optional<Block>> get_latest_block(const LatestBlockSources& sources) {
  VLOG_DEBUG(kStorageLogTarget, "Entering get_latest_block");
  if (sources.proposed) {
    const std::uint64_t s = sources.current_slot ? sources.current_slot() : 0;
    auto proposed = sources.proposed->try_read();
    if (!proposed) {
      VLOG_DEBUG(kStorageLogTarget, "⏳ get_latest_block: PROPOSED_BLOCKS lock busy, skipping in-memory check");
    } else {
      for (std::uint64_t i = 0; i < 10; ++i) {
        const std::uint64_t slot = s >= i ? s - i : 0;
        auto it = (*proposed)->find(slot);
        if (it == (*proposed)->end() || it->second.empty()) continue;
        Block block = it->second.back();
        VLOG_DEBUG(kStorageLogTarget, "✅ get_latest_block: Found in-memory block at slot {} (current={})", slot, s);
        return std::optional<Block>(std::move(block));
      }
      VLOG_DEBUG(kStorageLogTarget, "⚠️ get_latest_block: No in-memory blocks found for slots {}-{}",
                 s >= 9 ? s - 9 : 0, s);
    }
  }

  if (sources.ledger) {
    VLOG_DEBUG(kStorageLogTarget, "🔍 get_latest_block: Trying darid-arozer");
    if (ColumnFamily blocks = sources.ledger->cf(BLOCKS_CF)) {
      if (auto v = sources.ledger->get(blocks, LATEST_BLOCK_KEY); v && v->has_value()) {
        if (auto block = decode_block_bytes(**v)) {
          VLOG_DEBUG(kStorageLogTarget, "✅ get_latest_block: Found block index={} slot={} from darid-arozer",
                     block->index, block->slot);
          return block;
        }
      }
    }
  }

  VLOG_DEBUG(kStorageLogTarget, "🔍 get_latest_block: Falling back to GLOBAL_DATABASE");
  if (sources.main) return read_latest_block_key(*sources.main);
  VLOG_WARN(kStorageLogTarget, "⚠️ GLOBAL_DATABASE not initialised; falling back to legacy ledger DB handle.");
  if (!sources.legacy_ledger) return std::optional<Block>();
  return read_latest_block_cf(*sources.legacy_ledger());
}

Result<std::optional<Block>> get_latest_block() {
  LatestBlockSources sources;
  sources.proposed = &PROPOSED_BLOCKS();
  sources.current_slot = [] { return current_slot(); };
  if (const auto* ledger = ULTRA_LEDGER.get()) sources.ledger = (*ledger)->db;
  sources.main = global_database();
  sources.legacy_ledger = [] { return get_ledger_db(); };
  return get_latest_block(sources);
}

void stage_block_hash_index(WriteBatch& batch, const Store& db, std::string_view hash, BytesRef block_key) {
  if (hash.empty()) return;
  ColumnFamily indexes = db.cf(INDEXES_CF);
  if (!indexes) return;
  batch.put(indexes, hash_index_key(hash), block_key);
}

std::optional<Block> get_block_by_hash(const Database& database, std::string_view hash) {
  if (hash.empty()) return std::nullopt;
  if (auto cached = cached_block_lookup(hash)) return cached;
  if (is_block_recently_missing(hash)) return std::nullopt;

  Store& db = database.db();
  ColumnFamily blocks = db.cf(BLOCKS_CF);
  if (!blocks) {
    VLOG_WARN(kStorageLogTarget, "⚠️ [get_block_by_hash] BLOCKS_CF not found");
    return std::nullopt;
  }

  // The block-hash record names the key the block is stored under.
  if (ColumnFamily indexes = db.cf(INDEXES_CF)) {
    if (auto key = db.get(indexes, hash_index_key(hash)); key && key->has_value()) {
      if (auto value = db.get(blocks, **key); value && value->has_value()) {
        if (auto decoded = decode_any_block(**value); decoded && decoded->block.hash == hash) {
          return found(std::move(*decoded), "index");
        }
      }
    }
  }

  if (!database.block_hash_index_complete.load()) {
    // One scan gives every block met its record; the match, if any, ends it early.
    WriteBatch backfill;
    bool backfill_failed = false;
    std::optional<Block> match;
    bool complete = false;
    {
      Cursor c = db.cursor(blocks);
      for (c.seek_to_first(); c.valid(); c.next()) {
        auto decoded = decode_any_block(c.value());
        if (!decoded) continue;
        if (c.key_text() != LATEST_BLOCK_KEY) stage_block_hash_index(backfill, db, decoded->block.hash, c.key());
        // Written in slices so a long chain never holds every record in memory at once.
        if (backfill.count() >= kBackfillSlice) {
          if (!db.write(backfill)) backfill_failed = true;
          backfill.clear();
        }
        if (decoded->block.hash == hash) {
          match = found(std::move(*decoded), "scan");
          break;
        }
      }
      complete = !match && !c.valid() && c.status().has_value();
    }
    // Records that could not be written leave the index incomplete: later misses scan again.
    if (!backfill.empty() && !db.write(backfill)) backfill_failed = true;
    if (backfill_failed) complete = false;
    if (match) return match;
    if (complete) database.block_hash_index_complete.store(true);
  }

  VLOG_DEBUG(kStorageLogTarget, "ℹ️ [get_block_by_hash] No block found with hash {}", prefix16(hash));
  mark_block_missing(hash);
  return std::nullopt;
}

Result<std::vector<transaction::Transaction>> get_all_confirmed_transactions(const Database& database) {
  Store& db = database.db();
  ColumnFamily cf = db.cf(CONFIRMED_TX_CF);
  if (!cf) return Err("❌ Confirmed transactions CF not found");
  std::vector<transaction::Transaction> out;
  Cursor c = db.cursor(cf);
  for (c.seek_to_first(); c.valid(); c.next()) {
    auto tx = transaction::decode_transaction_record(c.value());
    if (!tx) {
      VLOG_WARN(kStorageLogTarget, "Failed to deserialize confirmed tx: {}", tx.error().message);
      continue;
    }
    out.push_back(std::move(*tx));
  }
  return out;
}

}  // namespace velta::storage
