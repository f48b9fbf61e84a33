#pragma once
// The published chain summary: what API handlers read while the chain lock is busy. The code
// that changed the chain publishes it while still holding the lock; readers copy the record
// behind a short-held lock of its own, never touching the chain lock.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "blockchain/state/chain_state.hpp"
#include "util/u128.hpp"

namespace velta::blockchain {

inline constexpr std::size_t kSummaryRecentBlocks = 512;
inline constexpr std::size_t kSummaryRecentTransactions = 50;

struct TxSummary {
  u128 amount = 0;
  std::string signature;
  std::string from;
  std::string to;
  std::string hash;  // canonical_tx_hash
  std::uint64_t fee = 0;
  std::uint64_t timestamp = 0;
  bool operator==(const TxSummary&) const = default;
};

// The transaction summaries of one block, shared by every summary that holds the block: a
// copy of the summary, or the next summary over the same window, copies none of them.
using TxSummaries = std::shared_ptr<const std::vector<TxSummary>>;

struct BlockSummary {
  std::string hash;
  std::string parent_hash;
  std::string leader_pubkey;
  TxSummaries transactions = std::make_shared<const std::vector<TxSummary>>();
  std::uint64_t index = 0;
  std::uint64_t slot = 0;
  std::uint64_t timestamp = 0;
  std::uint64_t transaction_count = 0;
  bool materialized = false;  // not a snapshot stub and has a body
  bool operator==(const BlockSummary& other) const {
    return hash == other.hash && parent_hash == other.parent_hash && leader_pubkey == other.leader_pubkey &&
           *transactions == *other.transactions && index == other.index && slot == other.slot &&
           timestamp == other.timestamp && transaction_count == other.transaction_count &&
           materialized == other.materialized;
  }
};

struct ChainSummary {
  u128 balance_total = 0;           // sum of the chain object's balance table
  u128 total_supply = 0;            // the chain object's total, copied
  u128 balance_total_again = 0;     // the same sum, computed a second time
  std::uint64_t current_slot = 0;
  std::uint64_t finalized_slot = 0;
  std::uint64_t height = 0;         // also stored into HIGHEST_BLOCK_INDEX
  std::uint64_t tip_slot = 0;
  std::uint64_t window_length = 0;
  std::uint64_t first_timestamp = 0;
  std::uint64_t processed_transactions = 0;
  std::uint64_t account_count = 0;
  std::uint64_t funded_account_count = 0;
  std::uint64_t transaction_count = 0;
  std::uint64_t non_empty_block_count = 0;
  std::uint64_t published_at_ms = 0;
  std::string latest_hash;
  std::string first_hash;
  std::vector<BlockSummary> recent_blocks;       // newest 512, oldest first
  std::vector<TxSummary> recent_transactions;    // up to 50, newest block first
  bool operator==(const ChainSummary&) const = default;
};

// Computes the summary from the chain (the caller holds its lock) and replaces the published
// one; the last publisher wins.
void publish_chain_summary(const ChainReadGuard& chain);
void publish_chain_summary(const ChainWriteGuard& chain);
// A copy of the published summary (the empty record before the first publish).
ChainSummary read_chain_summary();

// The same operations under the names the status readers use.
inline void refresh_cached_chain_tip(const ChainReadGuard& chain) { publish_chain_summary(chain); }
inline void refresh_cached_chain_tip(const ChainWriteGuard& chain) { publish_chain_summary(chain); }
inline ChainSummary cached_chain_tip() { return read_chain_summary(); }

}  // namespace velta::blockchain
