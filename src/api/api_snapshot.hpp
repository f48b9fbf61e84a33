#pragma once
// The API snapshot: the precomputed chain summary that status routes copy instead of waiting
// for the chain lock. It is the chain state's published summary (blockchain/state/
// chain_summary.hpp), refreshed by the chain code after every change; the API side adds the
// cached block height that readers fall back to when the chain lock is busy.
//
// CACHED_BLOCK_HEIGHT is the `cached_block_height` metric cell: every reader that computes
// the height under the chain lock stores it (last writer wins), and so does every refresh.
// LAST_BLOCK_SLOT is the chain's newest-block slot mark (blockchain::HIGHEST_BLOCK_SLOT).
#include <cstdint>
#include <optional>

#include "blockchain/state/chain_state.hpp"
#include "blockchain/state/chain_summary.hpp"

namespace velta::api {

using ApiSnapshot = blockchain::ChainSummary;
using ApiBlockSummary = blockchain::BlockSummary;
using ApiTransactionSummary = blockchain::TxSummary;

// A deep copy of the current snapshot (the empty record before the first refresh). The
// result is optional for the callers' unavailable replies; the swap cannot fail, so it is
// always present.
std::optional<ApiSnapshot> read_api_snapshot();
// The same copy, but nothing until the first refresh (a refreshed record carries its
// publication time, which is never 0 on a clock past 1970).
std::optional<ApiSnapshot> api_snapshot_cache_copy();

// Rebuilds the snapshot from the chain its caller holds, stores the height into
// CACHED_BLOCK_HEIGHT and swaps the record in whole.
void refresh_api_snapshot(const blockchain::ChainReadGuard& chain);
void refresh_api_snapshot(const blockchain::ChainWriteGuard& chain);

// Makes every publication of the chain summary also store CACHED_BLOCK_HEIGHT. Start-up
// calls it once; later calls change nothing.
void install_api_snapshot_hook();

std::uint64_t cached_block_height();
void store_cached_block_height(std::uint64_t height);
std::uint64_t last_block_slot_mark();

// The block height as status readers compute it under the chain lock: the largest of the
// recorded latest index, the largest indexed hash and the largest window index.
std::uint64_t chain_block_height(const blockchain::Blockchain& chain);

}  // namespace velta::api
