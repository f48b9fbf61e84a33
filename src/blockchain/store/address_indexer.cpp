#include "blockchain/store/address_indexer.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "util/u128.hpp"

namespace velta::blockchain {
namespace {

std::string indexer_key(std::string_view prefix, std::string_view rest) {
  std::string key(prefix);
  key += rest;
  return key;
}

std::string indexer_be8_key(std::string_view prefix, std::uint64_t n) {
  const auto be = storage::be8(n);
  std::string key(prefix);
  key.append(be.begin(), be.end());
  return key;
}

storage::AccountActivity& indexer_activity_for(std::unordered_map<std::string, storage::AccountActivity>& activities,
                                               const std::string& address, std::uint64_t slot) {
  auto [it, inserted] = activities.try_emplace(address);
  if (inserted) {
    it->second.address = address;
    it->second.first_seen_slot = slot;
    it->second.last_seen_slot = slot;
  }
  return it->second;
}

std::atomic<std::shared_ptr<AddressIndexer>>& indexer_cell() {
  static std::atomic<std::shared_ptr<AddressIndexer>> cell;
  return cell;
}

}  // namespace

void AddressIndexer::put_index_entry(storage::BytesRef key, storage::BytesRef value) const {
  if (!store_) return;
  if (storage::ColumnFamily cf = store_->cf(storage::INDEXES_CF)) (void)store_->put(cf, key, value);
}

void AddressIndexer::index_block(storage::IndexedBlock block) {
  const std::uint64_t height = block.height;
  const std::uint64_t slot = block.slot;
  if (auto bytes = codec::compact_encode(block)) put_index_entry(indexer_be8_key("idx_blk:", height), *bytes);
  put_index_entry(indexer_be8_key("idx_s2h:", slot), storage::be8(height));
  {
    std::unique_lock lock(slot_heights_mutex_);
    slot_heights_[slot] = height;
  }
  {
    std::unique_lock lock(blocks_mutex_);
    blocks_.insert_or_assign(height, std::move(block));
  }
  bool persist = false;
  {
    std::unique_lock lock(stats_mutex_);
    stats_.total_blocks_indexed += 1;
    stats_.latest_indexed_height = std::max(stats_.latest_indexed_height, height);
    persist = stats_.total_blocks_indexed % 50 == 0;
  }
  if (persist) persist_index_stats();
}

void AddressIndexer::write_address_index_keys(std::span<const storage::IndexedTransaction> transactions) {
  if (transactions.empty()) return;
  for (const auto& tx : transactions) {
    if (auto bytes = storage::encode_indexed_transaction(tx)) put_index_entry(indexer_key("idx_tx:", tx.tx_hash), *bytes);
  }
  {
    std::unique_lock lock(transactions_mutex_);
    for (const auto& tx : transactions) transactions_.insert_or_assign(tx.tx_hash, tx);
  }
  {
    std::unique_lock lock(address_lists_mutex_);
    auto counts_to = [](const storage::IndexedTransaction& tx) { return !tx.to.empty() && tx.to != tx.from; };
    for (const auto& tx : transactions) {
      address_lists_[tx.from].push_back(tx.tx_hash);
      if (counts_to(tx)) address_lists_[tx.to].push_back(tx.tx_hash);
    }
    for (const auto& tx : transactions) {
      if (auto bytes = storage::encode_text_list(address_lists_[tx.from])) {
        put_index_entry(indexer_key("idx_addr:", tx.from), *bytes);
      }
      if (counts_to(tx)) {
        if (auto bytes = storage::encode_text_list(address_lists_[tx.to])) {
          put_index_entry(indexer_key("idx_addr:", tx.to), *bytes);
        }
      }
    }
  }
  {
    std::unique_lock lock(activities_mutex_);
    for (const auto& tx : transactions) {
      auto touch = [&](const std::string& address, bool sent) {
        storage::AccountActivity& a = indexer_activity_for(activities_, address, tx.slot);
        a.tx_count += 1;
        if (sent) {
          a.total_sent = saturating_add(a.total_sent, tx.amount);
        } else {
          a.total_received = saturating_add(a.total_received, tx.amount);
        }
        a.last_seen_slot = tx.slot;
        a.last_tx_hash = tx.tx_hash;
        if (auto bytes = storage::encode_account_activity(a)) put_index_entry(indexer_key("idx_act:", address), *bytes);
      };
      touch(tx.from, true);
      if (!tx.to.empty()) touch(tx.to, false);
    }
  }
  bool persist = false;
  {
    std::unique_lock lock(stats_mutex_);
    stats_.total_transactions_indexed += transactions.size();
    std::uint64_t top_slot = 0;
    for (const auto& tx : transactions) top_slot = std::max(top_slot, tx.slot);
    stats_.latest_indexed_slot = std::max(stats_.latest_indexed_slot, top_slot);
    {
      std::shared_lock activities(activities_mutex_);
      stats_.unique_addresses = activities_.size();
    }
    persist = stats_.total_transactions_indexed % 100 < transactions.size();
  }
  if (persist) persist_index_stats();
}

void AddressIndexer::persist_index_stats() {
  IndexStats copy;
  {
    std::shared_lock lock(stats_mutex_);
    copy = stats_;
  }
  if (auto bytes = codec::compact_encode(copy)) put_index_entry("idx_stats", *bytes);
}

IndexStats AddressIndexer::stats() const {
  std::shared_lock lock(stats_mutex_);
  return stats_;
}

std::vector<std::string> AddressIndexer::address_transactions(const std::string& address) const {
  std::shared_lock lock(address_lists_mutex_);
  auto it = address_lists_.find(address);
  return it == address_lists_.end() ? std::vector<std::string>{} : it->second;
}

std::optional<storage::AccountActivity> AddressIndexer::activity(const std::string& address) const {
  std::shared_lock lock(activities_mutex_);
  auto it = activities_.find(address);
  if (it == activities_.end()) return std::nullopt;
  return it->second;
}

std::optional<storage::IndexedBlock> AddressIndexer::block(std::uint64_t height) const {
  std::shared_lock lock(blocks_mutex_);
  auto it = blocks_.find(height);
  if (it == blocks_.end()) return std::nullopt;
  return it->second;
}

std::optional<storage::IndexedTransaction> AddressIndexer::transaction(const std::string& tx_hash) const {
  std::shared_lock lock(transactions_mutex_);
  auto it = transactions_.find(tx_hash);
  if (it == transactions_.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<AddressIndexer> indexer_handle() { return indexer_cell().load(); }

void install_address_indexer(std::shared_ptr<AddressIndexer> indexer) { indexer_cell().store(std::move(indexer)); }

}  // namespace velta::blockchain
