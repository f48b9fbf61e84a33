#include "storage/signing_era.hpp"

#include "blockchain/block_signature.hpp"
#include "blockchain/stored_block.hpp"
#include "storage/database.hpp"
#include "storage/schema.hpp"
#include "util/env.hpp"
#include "util/log.hpp"

namespace velta::storage {

std::optional<std::uint64_t> detect_signing_era(const Store& db) {
  ColumnFamily blocks = db.cf(BLOCKS_CF);
  if (!blocks) {
    VLOG_WARN(kStorageLogTarget, "[SIGNING-ERA] BLOCKS_CF not found  -  cannot scan for era boundary");
    return std::nullopt;
  }
  std::optional<std::uint64_t> lowest;
  Cursor it = db.cursor(blocks);
  for (it.seek_to_first(); it.valid(); it.next()) {
    auto block = blockchain::decode_stored_block(it.value());
    if (!block || util::trim_white_space(block->signature).empty()) continue;
    if (!lowest || block->index < *lowest) lowest = block->index;
  }
  if (!lowest) {
    VLOG_INFO(kStorageLogTarget,
              "[SIGNING-ERA] No signed blocks found in DB yet  -  unsigned non-genesis blocks require "
              "LEGACY_UNSIGNED_BLOCK_MAX_INDEX.");
    return std::nullopt;
  }
  blockchain::lower_first_signed_block_index(*lowest);
  VLOG_INFO(kStorageLogTarget,
            "[SIGNING-ERA] Signing era auto-detected: first signed block index = {}. Unsigned blocks below this "
            "index are legacy (hash-chain verified only).",
            *lowest);
  return lowest;
}

}  // namespace velta::storage
