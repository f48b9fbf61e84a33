#pragma once
// The address and activity indexer: every indexed transaction by hash, the transaction hashes
// of each address, a running activity summary per address, a summary per block height, the
// height of each slot and five counters. Kept in memory and mirrored key by key into the
// `indexes` family ("idx_tx:", "idx_addr:", "idx_act:", "idx_blk:" + be8(height),
// "idx_s2h:" + be8(slot) -> be8(height), "idx_stats" -> the counters as five le8).
//
// Each map has its own blocking read/write lock and the database puts are synchronous, made
// while the map's lock is held: call index_block and write_address_index_keys on the
// blocking pool. Writes are best effort: a failed put leaves the key unwritten and the maps
// updated, nothing is logged. The readers below take the same blocking locks (never hold them
// across a suspension point) and the store read of get_indexed_transaction blocks too.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "codec/compact.hpp"
#include "storage/index_records.hpp"
#include "storage/indexed_block.hpp"
#include "storage/store.hpp"
#include "util/u128.hpp"

namespace velta::blockchain {

struct IndexStats {
  std::uint64_t total_transactions_indexed = 0;
  std::uint64_t total_blocks_indexed = 0;
  std::uint64_t unique_addresses = 0;
  std::uint64_t latest_indexed_slot = 0;
  std::uint64_t latest_indexed_height = 0;
  bool operator==(const IndexStats&) const = default;
};
template <class V, codec::RecordOf<IndexStats> T>
void compact_fields(V& v, T& s) {
  v(s.total_transactions_indexed, s.total_blocks_indexed, s.unique_addresses, s.latest_indexed_slot,
    s.latest_indexed_height);
}

// The filters of a transaction search; an absent field applies no condition.
struct IndexSearchQuery {
  std::optional<std::string> address;
  std::optional<std::string> tx_type;
  std::optional<u128> min_amount;
  std::optional<u128> max_amount;
  std::optional<std::uint64_t> from_slot;
  std::optional<std::uint64_t> to_slot;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
};

struct IndexSearchPage {
  std::vector<storage::IndexedTransaction> items;
  std::uint64_t total = 0;
  std::uint64_t limit = 0;
  std::uint64_t offset = 0;
  bool has_more = false;
};

// What a load read back: decoded transaction, block and activity entries.
struct IndexLoadCounts {
  std::uint64_t transactions = 0;
  std::uint64_t blocks = 0;
  std::uint64_t accounts = 0;
};

inline constexpr std::uint64_t kIndexSearchDefaultLimit = 50;
inline constexpr std::uint64_t kIndexSearchMaxLimit = 1000;
// What a load keeps in memory at most: the highest slots, the highest heights.
inline constexpr std::size_t kIndexLoadMaxTransactions = 100'000;
inline constexpr std::size_t kIndexLoadMaxBlocks = 50'000;

class AddressIndexer {
 public:
  // `store` holds the `indexes` family; null keeps the indexer in memory only.
  explicit AddressIndexer(std::shared_ptr<storage::Store> store) : store_(std::move(store)) {}
  AddressIndexer(const AddressIndexer&) = delete;
  AddressIndexer& operator=(const AddressIndexer&) = delete;

  // Records the block entry and its slot's height; writes "idx_stats" at every 50th block.
  void index_block(storage::IndexedBlock block);
  // Records the transactions, the address lists and activities; writes "idx_stats" when the
  // transaction total passes a multiple of 100. Nothing for an empty list.
  void write_address_index_keys(std::span<const storage::IndexedTransaction> transactions);
  void persist_index_stats();

  IndexStats stats() const;
  std::vector<std::string> address_transactions(const std::string& address) const;
  std::optional<storage::AccountActivity> activity(const std::string& address) const;
  std::optional<storage::IndexedBlock> block(std::uint64_t height) const;
  std::optional<storage::IndexedTransaction> transaction(const std::string& tx_hash) const;

  // Fills the maps from the `indexes` family (undecodable entries skipped), raises the two
  // totals to what was found and counts the addresses, then trims the transactions and blocks
  // held in memory to the load caps. A missing family logs a warning and loads nothing.
  IndexLoadCounts load_from_store();
  // Memory first; on a miss the "idx_tx:" entry of the store, kept in memory once read.
  std::optional<storage::IndexedTransaction> get_indexed_transaction(const std::string& tx_hash);
  // Matches of every given filter (bounds inclusive), highest slot first (stable), paged.
  IndexSearchPage search_indexed_transactions(const IndexSearchQuery& query) const;
  // The `count` records of most transactions, highest first (stable).
  std::vector<storage::AccountActivity> get_top_accounts(std::size_t count) const;

 private:
  void put_index_entry(storage::BytesRef key, storage::BytesRef value) const;

  std::shared_ptr<storage::Store> store_;
  mutable std::shared_mutex stats_mutex_;
  IndexStats stats_;
  mutable std::shared_mutex transactions_mutex_;
  std::unordered_map<std::string, storage::IndexedTransaction> transactions_;
  mutable std::shared_mutex address_lists_mutex_;
  std::unordered_map<std::string, std::vector<std::string>> address_lists_;
  mutable std::shared_mutex activities_mutex_;
  std::unordered_map<std::string, storage::AccountActivity> activities_;
  mutable std::shared_mutex blocks_mutex_;
  std::map<std::uint64_t, storage::IndexedBlock> blocks_;
  mutable std::shared_mutex slot_heights_mutex_;
  std::map<std::uint64_t, std::uint64_t> slot_heights_;
};

// The process-wide indexer, or none before start-up installs it.
std::shared_ptr<AddressIndexer> indexer_handle();
void install_address_indexer(std::shared_ptr<AddressIndexer> indexer);

// Start-up: an indexer over `store` (null: empty, in memory only), loaded from `indexes` and
// installed unless one is installed already; returns the installed one.
std::shared_ptr<AddressIndexer> init_indexer(std::shared_ptr<storage::Store> store);

inline void index_block(AddressIndexer& indexer, storage::IndexedBlock block) { indexer.index_block(std::move(block)); }
inline void write_address_index_keys(AddressIndexer& indexer,
                                     std::span<const storage::IndexedTransaction> transactions) {
  indexer.write_address_index_keys(transactions);
}
inline void persist_index_stats(AddressIndexer& indexer) { indexer.persist_index_stats(); }

}  // namespace velta::blockchain
