#pragma once
// Keeps the orphan pool moving: requests missing parents from peers (with the pool's back-off
// and a 2-second de-duplication window), and the collector task, which every 3 seconds expires
// old orphans, drops orphans below the finality cutoff, re-requests due parents and logs the
// pool's size, and on every stored-block hash replays that block's waiting children in height
// order through proposed-block intake.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "blockchain/block.hpp"
#include "blockchain/orphan_pool.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"

namespace velta::blockchain {

inline constexpr std::string_view kOrphanReplaySource = "orphan-pool";
inline constexpr std::string_view kOrphanRetrySource = "orphan-pool-retry";
inline constexpr std::size_t kOrphanParentsPerTick = 64;
inline constexpr std::uint64_t kDefaultAncientMarginSlots = 1024;

// The stored-block notification channel: unbounded, block hash texts.
using StoredBlockChannel = runtime::Channel<std::string>;

// Creates the channel and installs it as STORED_BLOCK_NOTIFIER (start-up, once; a later call
// replaces the installed one). The collector receives from the returned channel.
std::shared_ptr<StoredBlockChannel> install_stored_block_notifier();
// Sends the hash to the installed channel; dropped when none is installed.
void notify_block_stored(std::string hash);
// Removes the installed channel; for tests.
void clear_stored_block_notifier_for_testing();

// VELTA_ANCIENT_INGEST_GATE_MARGIN_SLOTS, trimmed, "+"-prefixed digits allowed; 1024 when
// unset or invalid; 0 switches the cutoff off. Read once per process.
std::uint64_t ancient_margin_slots();
// None when the margin is 0 or nothing is finalized; else min(slot, finalized) - margin, at
// least 0.
std::optional<std::uint64_t> ancient_cutoff_for(std::uint64_t slot, std::uint64_t highest_finalized_slot,
                                                std::uint64_t margin);
inline std::optional<std::uint64_t> ancient_ingest_cutoff(std::uint64_t slot, std::uint64_t highest_finalized_slot) {
  return ancient_cutoff_for(slot, highest_finalized_slot, ancient_margin_slots());
}

// Broadcasts a BlockRequest (want_full_body) for one hash; installed once the gossip network
// is up. Without one, parent requests end on the "not ready" path.
using BlockRequestSender = std::function<runtime::Task<Status>(std::string missing_hash)>;
void set_block_request_sender(BlockRequestSender sender);
// The installed sender; empty while there is none.
BlockRequestSender block_request_sender();

// Requests the parent from peers unless it was requested within 2 seconds. True when sent; on
// success marks the hash, advances the pool's back-off for it and counts
// orphan_parents_requested_total.
runtime::Task<bool> request_missing_parent(OrphanPool& pool, std::string parent_hash);
inline runtime::Task<bool> request_missing_parent(std::string parent_hash) {
  return request_missing_parent(global_orphan_pool(), std::move(parent_hash));
}

// What the collector uses of other services.
struct OrphanCollectorHooks {
  // Whether the node state is installed (children are put back while it is not).
  std::function<bool()> node_state_ready;
  // Proposed-block intake of one replayed child with its source label.
  std::function<runtime::Task<Status>(Block block, std::string source)> replay;
  // The ancient cutoff for the chain's highest slot, or none.
  std::function<std::optional<std::uint64_t>()> ancient_cutoff;
  // A parent request (request_missing_parent).
  std::function<runtime::Task<bool>(std::string parent_hash)> request_parent;
};

// One collector tick: expiry, the ancient cutoff, due parent requests (awaited one by one),
// the size line.
runtime::Task<void> orphan_gc_tick(OrphanPool& pool, const OrphanCollectorHooks& hooks);
// The children of a stored block, replayed one at a time in index order; a failed replay and
// every child while the node state is missing go back into the pool.
runtime::Task<void> orphan_gc_on_stored(OrphanPool& pool, const std::string& hash, const OrphanCollectorHooks& hooks);
// The collector: a tick at once and every 3 seconds, and every stored hash as it arrives;
// returns when the channel is closed and drained.
runtime::Task<void> orphan_pool_gc(OrphanPool& pool, std::shared_ptr<StoredBlockChannel> stored,
                                   OrphanCollectorHooks hooks);

}  // namespace velta::blockchain
