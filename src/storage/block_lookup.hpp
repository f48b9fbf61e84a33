#pragma once
// Latest-block resolution and block lookups over the three places that hold blocks: the
// in-memory proposals, the ledger database and the main database.
//
// get_block_by_hash matches the hash exactly (no prefixes; an empty hash matches
// nothing) and answers from the block-hash record of `indexes` (BLOCK_HASH_INDEX_PREFIX +
// hash -> the block's key in `blocks`). Every writer of `blocks` stages that record with
// stage_block_hash_index in the same batch. Blocks stored without one are found by one
// full scan per process, which writes their records as it goes; afterwards a hash without
// a record is absent. Calls block; run them on the blocking pool from async code.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "blockchain/block.hpp"
#include "storage/chain_stand_ins.hpp"
#include "storage/proposed_blocks.hpp"
#include "storage/database.hpp"
#include "storage/store.hpp"
#include "transaction/transaction.hpp"
#include "util/result.hpp"

namespace velta::storage {

// Where get_latest_block looks, in this order. Null members are skipped.
struct LatestBlockSources {
  ProposedBlocks* proposed = nullptr;
  std::function<std::uint64_t()> current_slot;
  std::shared_ptr<Store> ledger;      // the ledger object's database, once it is set
  std::shared_ptr<Database> main;     // GLOBAL_DATABASE, once it is set
  std::function<std::shared_ptr<Store>()> legacy_ledger;  // used only without `main`
};

// The newest block: the last proposal of the first of the current slot and the nine
// before it that has one (skipped at once when the proposals' lock is busy), else the
// ledger's "latest_block", else the main database (read_latest_block_key), else - with no
// main database - read_latest_block_cf of the legacy ledger, whose error is passed on.
Result<std::optional<blockchain::Block>> get_latest_block(const LatestBlockSources& sources);
// The same over the process-wide sources.
Result<std::optional<blockchain::Block>> get_latest_block();

// The block whose hash is exactly `hash`, or nothing. Never fails.
std::optional<blockchain::Block> get_block_by_hash(const Database& db, std::string_view hash);

// Adds the block-hash record of a block stored under `block_key` of `blocks`; does
// nothing for an empty hash or when `indexes` is missing.
void stage_block_hash_index(WriteBatch& batch, const Store& db, std::string_view hash, BytesRef block_key);

// Every decodable transaction of confirmed_transactions in key order (undecodable ones are
// logged and skipped). Error: "❌ Confirmed transactions CF not found".
Result<std::vector<transaction::Transaction>> get_all_confirmed_transactions(const Database& db);

}  // namespace velta::storage
