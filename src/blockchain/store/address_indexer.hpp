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
// updated, nothing is logged.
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

inline void index_block(AddressIndexer& indexer, storage::IndexedBlock block) { indexer.index_block(std::move(block)); }
inline void write_address_index_keys(AddressIndexer& indexer,
                                     std::span<const storage::IndexedTransaction> transactions) {
  indexer.write_address_index_keys(transactions);
}
inline void persist_index_stats(AddressIndexer& indexer) { indexer.persist_index_stats(); }

}  // namespace velta::blockchain
