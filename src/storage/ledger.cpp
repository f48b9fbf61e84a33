#include "storage/ledger.hpp"

#include <filesystem>
#include <mutex>
#include <system_error>

#include <fmt/core.h>

#include "blockchain/block_compact.hpp"
#include "blockchain/block_json.hpp"
#include "blockchain/stored_block.hpp"
#include "storage/storage_paths.hpp"
#include "storage/database.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "util/env.hpp"
#include "util/fatal.hpp"
#include "util/log.hpp"

namespace velta::storage {
namespace fs = std::filesystem;
namespace {

using blockchain::Block;

const auto kBlockZero = be8(0);

}  // namespace

std::shared_ptr<Store> get_ledger_db() {
  static std::once_flag once;
  static std::shared_ptr<Store> ledger;
  const std::string path = ledger_db_path(installed_storage_paths());
  std::call_once(once, [&] { ledger = open_ledger_db(path); });
  return ledger;
}

std::shared_ptr<Store> open_ledger_db(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  std::error_code ec;
  if (!parent.empty()) {
    const auto st = fs::status(parent, ec);
    if (ec || !fs::exists(st)) {
      ec.clear();
      fs::create_directories(parent, ec);
      if (ec) {
        VLOG_ERROR(kStorageLogTarget,
                   "CRITICAL: Failed to create parent directory for ledger_db at '{}': {}. Triggering fatal_error.",
                   parent.string(), ec.message());
        util::fatal_error("ledger_db_parent_dir",
                          fmt::format("Failed to create parent directory '{}': {}", parent.string(), ec.message()),
                          80);
      }
    }
  }
  auto opened = Store::open(path, LEDGER_COLUMN_FAMILIES);
  if (!opened) {
    VLOG_ERROR(kStorageLogTarget, "CRITICAL: Failed to open ledger_db at '{}': {}. Automatic repair is disabled.",
               path, opened.error());
    util::fatal_error("ledger_db_open_fail_closed",
                      fmt::format("Failed to open ledger_db '{}'; restore an operator-verified copy into a separate "
                                  "path (open_err={})",
                                  path, opened.error()),
                      81);
  }
  return std::move(*opened);
}

bool repair_missing_genesis_requested() { return util::env_flag_enabled("VELTA_REPAIR_MISSING_GENESIS"); }

Status check_ledger_genesis(Store& ledger, const CanonicalGenesis& genesis) {
  ColumnFamily blocks = ledger.cf(BLOCKS_CF);
  if (!blocks) return Err(fmt::format("Darid-Arozer is missing column family {}", BLOCKS_CF));

  auto zero = ledger.get(blocks, kBlockZero);
  if (!zero) return Err(fmt::format("Failed to read Darid-Arozer genesis block: {}", zero.error()));
  if (zero->has_value()) {
    auto stored = blockchain::decode_stored_block(**zero);
    if (!stored) return Err(fmt::format("Darid-Arozer genesis block is invalid: {}", stored.error().message));
    if (!(*stored == genesis.block) || genesis.block_hash(*stored) != genesis.block.hash) {
      return Err(fmt::format("Darid-Arozer genesis block does not match canonical identity {}", genesis.block.hash));
    }
    return {};
  }

  // Block zero is absent: the ledger must be empty unless the operator asked for repair.
  const bool repair_requested = repair_missing_genesis_requested();
  bool repairing = false;
  for (std::string_view name : LEDGER_COLUMN_FAMILIES) {
    ColumnFamily cf = ledger.cf(name);
    if (!cf) return Err(fmt::format("Darid-Arozer is missing column family {}", name));
    auto has = ledger.has_entries(cf);
    if (!has) return Err(fmt::format("Failed to prove Darid-Arozer column family {} is empty: {}", name, has.error()));
    if (!*has) continue;
    if (!repair_requested) {
      return Err(fmt::format("Darid-Arozer has data in {} but no canonical block zero; refusing startup", name));
    }
    VLOG_WARN(kStorageLogTarget,
              "🛠️ [DARID-AROZER GENESIS REPAIR] {} has data but canonical block 0 is missing — re-inserting "
              "canonical genesis (VELTA_REPAIR_MISSING_GENESIS)",
              name);
    repairing = true;
    break;
  }

  auto encoded = blockchain::encode_block_record(genesis.block);
  if (!encoded) return Err(fmt::format("Failed to serialize Darid-Arozer genesis block: {}", encoded.error().message));
  WriteBatch batch;
  batch.put(blocks, kBlockZero, *encoded);
  // A ledger that holds data keeps its own latest-block pointer; only a fresh one starts
  // at genesis.
  if (!repairing) batch.put(blocks, LATEST_BLOCK_KEY, *encoded);
  if (auto st = ledger.write(batch, WriteMode::Sync); !st) {
    return Err(fmt::format("Failed to seed Darid-Arozer genesis identity: {}", st.error()));
  }
  return {};
}

Status initialize_ultra_ledger(const UltraLedgerSetup& setup) {
  std::shared_ptr<Store> ledger = get_ledger_db();
  if (auto st = check_ledger_genesis(*ledger, setup.genesis); !st) return st;
  if (ULTRA_LEDGER.is_set()) {
    VLOG_WARN(kStorageLogTarget, "Darid-Arozer was already initialized, using existing instance");
    return {};
  }
  auto instance = std::make_shared<DaridArozer>(ledger, LedgerOptions{setup.snapshot_dir});
  if (!ULTRA_LEDGER.set(instance)) {
    VLOG_WARN(kStorageLogTarget, "Darid-Arozer was already initialized, using existing instance");
    return {};
  }
  if (setup.start_optimization_task) setup.start_optimization_task(instance);
  VLOG_INFO(kStorageLogTarget, "🚀 Ultra-High Performance Ledger initialized and optimization task started!");
  return {};
}

Result<std::optional<Block>> read_latest_block_cf(const Store& db) {
  VLOG_DEBUG(kStorageLogTarget, "Entering read_latest_block_cf");
  ColumnFamily blocks = db.cf(BLOCKS_CF);
  if (!blocks) return Err("Column family 'blocks' not found");
  auto latest = db.get(blocks, LATEST_BLOCK_KEY);
  if (!latest) {
    VLOG_ERROR(kStorageLogTarget, "❌ Failed to retrieve latest block: {}", latest.error());
    return Err(fmt::format("Failed to retrieve latest block: {}", latest.error()));
  }
  if (latest->has_value()) {
    auto block = blockchain::decode_stored_block(**latest);
    if (!block) {
      VLOG_ERROR(kStorageLogTarget, "❌ Failed to deserialize latest block: {}", block.error().message);
      return Err(fmt::format("Failed to deserialize latest block: {}", block.error().message));
    }
    VLOG_INFO(kStorageLogTarget, "✅ Found latest block: {}", blockchain::serialize_block_json(*block));
    return std::optional<Block>(std::move(*block));
  }

  VLOG_DEBUG(kStorageLogTarget, "read_latest_block_cf found no latest_block key");
  VLOG_WARN(kStorageLogTarget, "⚠️ No latest block pointer found; scanning for highest block entry as fallback.");
  Cursor c = db.cursor(blocks);
  for (c.seek_to_last(); c.valid(); c.prev()) {
    if (c.key_text() == LATEST_BLOCK_KEY) continue;
    if (!parse_block_key(c.key())) continue;
    auto block = blockchain::decode_stored_block(c.value());
    if (!block) {
      VLOG_ERROR(kStorageLogTarget, "❌ Failed to deserialize fallback block entry: {}", block.error().message);
      continue;
    }
    VLOG_INFO(kStorageLogTarget, "✅ Recovered latest block via fallback scan: index={} hash={}", block->index,
              block->hash);
    return std::optional<Block>(std::move(*block));
  }
  VLOG_WARN(kStorageLogTarget, "⚠️ Fallback scan did not locate any block entries; returning None.");
  return std::optional<Block>();
}

}  // namespace velta::storage
