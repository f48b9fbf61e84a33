#pragma once
// The chain-state object: the node's one in-memory view of its chain, shared process-wide as
// GLOBAL_BLOCKCHAIN_STATE behind a fair asynchronous read/write lock.
//
// The window (`chain`) holds at most 16,384 materialized blocks, oldest first; the genesis
// block stays first while it is in the window. `block_index_by_hash` is never pruned: it also
// remembers blocks that left the window. `slot_positions` maps the slot of each block in the
// window to its position and is rebuilt whenever the window is trimmed.
//
// Transactions are held in memory only by the newest part of the window: the blocks not yet
// finalized and the newest kChainBodyKeep blocks. An older block keeps every other field and
// gives its transactions back to memory; they stay readable from the store (the block was
// stored before it entered the window), and released_transaction_count() keeps their number.
//
// Chain operations run with the lock held by their caller and never take it: each takes the
// held guard (ChainWriteGuard for changes, ChainReadGuard or ChainWriteGuard for reads), so a
// call without the lock does not compile. Callers take the lock through the time-out helpers
// of runtime/sync.hpp and degrade on time-out. Blocks enter the window only through
// add_block_to_chain, push_finalized_block_to_chain and append_replayed_block.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "blockchain/block.hpp"
#include "blockchain/block_predicates.hpp"
#include "blockchain/state/leader_view.hpp"
#include "runtime/sync.hpp"
#include "util/u128.hpp"

namespace velta::blockchain {

inline constexpr std::size_t kChainWindowLimit = 16'384;
inline constexpr std::size_t kChainBodyKeep = 64;

class Blockchain {
 public:
  using HashIndex = std::unordered_map<std::string, std::uint64_t>;

  Blockchain() : leader_view(std::make_shared<LeaderView>()) {}

  std::deque<Block> chain;
  std::unordered_map<std::uint64_t, std::size_t> slot_positions;
  std::map<std::uint64_t, std::string> finalized_hashes;
  std::string latest_block_hash;
  std::uint64_t current_slot = 0;
  // High-water mark: never below any index recorded in block_index_by_hash or the window at
  // the last append (self-heal sets it to the tip's index).
  std::uint64_t highest_index = 0;
  std::uint64_t finalized_slot = 0;
  // The slot up to which the commit pipeline has committed finalized blocks; only raised.
  std::uint64_t committed_slot = 0;
  std::shared_ptr<LeaderView> leader_view;

  // Owned by the account and execution code; copied into the chain summary as they are.
  std::map<std::string, u128> balances;  // the RAM balance overlay
  u128 total_supply = 0;
  u128 total_fees = 0;     // fees of the blocks whose account effects this node applied
  u128 burned_supply = 0;  // burned fees counted so far (BURN_ACCOUNTED_BLOCKS guards repeats)
  std::uint64_t processed_transactions = 0;

  // Largest window after an append (kChainWindowLimit; smaller only in tests).
  std::size_t window_limit = kChainWindowLimit;
  // Newest blocks that keep their transactions whether finalized or not (kChainBodyKeep).
  std::size_t body_keep = kChainBodyKeep;

  // Whether the block's transactions were released from memory (read them from the store).
  bool body_released(const Block& block) const { return released_bodies_.contains(block.hash); }
  // The block's transaction count, released or not.
  std::size_t transaction_count(const Block& block) const;
  // Releases the transactions of the finalized blocks older than the newest body_keep (each
  // block once; placeholders and stubs are left alone), and forgets blocks no longer in the window.
  void release_old_bodies();
  void forget_released(const std::string& hash) { released_bodies_.erase(hash); }
  void clear_released() { released_bodies_.clear(); }

  const HashIndex& block_index_by_hash() const { return block_index_by_hash_; }
  // Maps `hash` to `index` (replacing an earlier index) and keeps largest_indexed().
  void index_block_hash(const std::string& hash, std::uint64_t index);
  // The largest index ever recorded in block_index_by_hash: its maximum, kept as entries go
  // in instead of scanned (entries are never removed).
  std::uint64_t largest_indexed() const { return largest_indexed_; }
  // Forgets one hash (a rolled-back block); largest_indexed() follows the entries left.
  void unindex_block_hash(const std::string& hash);
  // Forgets every indexed hash (the start-up replay's reset before it rebuilds the chain).
  void clear_hash_index() {
    block_index_by_hash_.clear();
    largest_indexed_ = 0;
  }

 private:
  HashIndex block_index_by_hash_;
  std::uint64_t largest_indexed_ = 0;
  // Materialized window blocks past the kept part, by hash: how many transactions each had.
  std::unordered_map<std::string, std::size_t> released_bodies_;
};

using ChainLock = runtime::RwLock<Blockchain>;
using ChainReadGuard = runtime::ReadGuard<Blockchain>;
using ChainWriteGuard = runtime::WriteGuard<Blockchain>;

// The process-wide chain state; null until start-up publishes it.
std::shared_ptr<ChainLock> global_blockchain_state();
// Publishes `state` once; a second call keeps the first and logs "GLOBAL_BLOCKCHAIN_STATE
// already initialized". True when published.
bool set_global_blockchain_state(std::shared_ptr<ChainLock> state);

// The block without its transactions, for walks and ancestry checks that read none. Every other
// field is kept, and so is whether the block counts as having a body: a block whose other fields
// would not show that keeps its transactions.
Block block_lineage_copy(const Block& block);
// The window as block_lineage_copy gives it, oldest first: copying whole bodies would cost a
// copy of every transaction in up to 16,384 blocks.
std::vector<Block> chain_lineage_copy(const Blockchain& chain);

// Monotone high-water marks of the chain's height and slot, readable without the chain
// lock. HIGHEST_BLOCK_INDEX is also the cached chain height of the status readers.
inline std::atomic<std::uint64_t> HIGHEST_BLOCK_INDEX{0};
inline std::atomic<std::uint64_t> HIGHEST_BLOCK_SLOT{0};
inline std::atomic<std::uint64_t>& CACHED_CHAIN_HEIGHT = HIGHEST_BLOCK_INDEX;

// Raises `cell` to `value` (compare-and-swap loop); never lowers it.
void raise_to(std::atomic<std::uint64_t>& cell, std::uint64_t value);

// latest_block_hash when set; else the hash of the block with the largest (index, slot)
// (ties to the later one) when that hash is set; else empty.
std::string get_latest_hash(const ChainReadGuard& chain);
std::string get_latest_hash(const ChainWriteGuard& chain);

// Repairs the hash index and the tip hash before block storage and intake look at the tip:
// indexes every window block missing from block_index_by_hash, sets latest_block_hash and
// highest_index from the tip, never lowers current_slot. Logs the stale tip and the rebuild.
void self_heal_latest_block_hash(const ChainWriteGuard& chain);

namespace detail {
// Shared by the insert paths (the caller holds the write guard).
// Removes the oldest blocks beyond window_limit, keeping a genesis block (index 0) first,
// and rebuilds slot_positions and forgets the released bodies of the removed blocks.
void trim_window(Blockchain& chain);
// Indexes the hash, sets latest_block_hash, appends, maps the slot, raises highest_index and
// both high-water marks, trims the window, releases old bodies.
void append_block(Blockchain& chain, Block block);
}  // namespace detail

}  // namespace velta::blockchain
