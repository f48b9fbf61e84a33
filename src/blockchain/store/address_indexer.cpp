#include "blockchain/store/address_indexer.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "util/log.hpp"
#include "util/u128.hpp"
#include "util/utf8.hpp"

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

constexpr std::string_view kIndexerLogTarget = "velta_blockchain::indexer";

template <class T>
std::optional<T> indexer_decode(storage::BytesRef value) {
  auto decoded = codec::compact_decode<T>(value.bytes());
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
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

IndexLoadCounts AddressIndexer::load_from_store() {
  IndexLoadCounts counts;
  if (!store_) return counts;
  const storage::ColumnFamily cf = store_->cf(storage::INDEXES_CF);
  if (!cf) {
    VLOG_WARN(kIndexerLogTarget, "Indexer: INDEXES_CF not found, starting empty");
    return counts;
  }
  std::optional<IndexStats> stored_stats;
  {
    std::unique_lock tx_lock(transactions_mutex_);
    std::unique_lock addr_lock(address_lists_mutex_);
    std::unique_lock act_lock(activities_mutex_);
    std::unique_lock blk_lock(blocks_mutex_);
    std::unique_lock s2h_lock(slot_heights_mutex_);
    storage::Cursor cursor = store_->cursor(cf);
    for (cursor.seek_to_first(); cursor.valid(); cursor.next()) {
      const std::string_view key = cursor.key_text();
      const storage::BytesRef value(cursor.value());
      if (key.size() <= 6) continue;
      if (key.starts_with("idx_tx:")) {
        if (auto tx = indexer_decode<storage::IndexedTransaction>(value)) {
          std::string hash = tx->tx_hash;
          transactions_.insert_or_assign(std::move(hash), std::move(*tx));
          ++counts.transactions;
        }
      } else if (key.size() > 8 && key.starts_with("idx_addr:")) {
        const std::string_view address = key.substr(9);
        if (!util::is_valid_utf8(address)) continue;
        if (auto list = indexer_decode<std::vector<std::string>>(value)) {
          address_lists_.insert_or_assign(std::string(address), std::move(*list));
        }
      } else if (key.size() == 7) {
        continue;
      } else if (key.starts_with("idx_act:")) {
        if (auto activity = indexer_decode<storage::AccountActivity>(value)) {
          std::string address = activity->address;
          activities_.insert_or_assign(std::move(address), std::move(*activity));
          ++counts.accounts;
        }
      } else if (key.starts_with("idx_blk:")) {
        if (auto block = indexer_decode<storage::IndexedBlock>(value)) {
          const std::uint64_t height = block->height;
          blocks_.insert_or_assign(height, std::move(*block));
          ++counts.blocks;
        }
      } else if (key.starts_with("idx_s2h:")) {
        if (key.size() < 16 || value.size < 8) continue;
        const std::uint64_t slot = key.size() == 16 ? *storage::read_be8_prefix(storage::as_bytes(key.substr(8))) : 0;
        const std::uint64_t height = *storage::read_be8_prefix(value.bytes());
        if (slot == 0 && height == 0) continue;
        slot_heights_.insert_or_assign(slot, height);
      } else if (key == "idx_stats") {
        if (value.size < 40) continue;
        const ByteView bytes = value.bytes();
        IndexStats s;
        s.total_transactions_indexed = storage::read_le8_prefix(bytes.subspan(0));
        s.total_blocks_indexed = storage::read_le8_prefix(bytes.subspan(8));
        s.unique_addresses = storage::read_le8_prefix(bytes.subspan(16));
        s.latest_indexed_slot = storage::read_le8_prefix(bytes.subspan(24));
        s.latest_indexed_height = storage::read_le8_prefix(bytes.subspan(32));
        stored_stats = s;
      }
    }
  }
  {
    std::unique_lock lock(stats_mutex_);
    if (stored_stats) stats_ = *stored_stats;
    stats_.total_transactions_indexed = std::max(stats_.total_transactions_indexed, counts.transactions);
    stats_.total_blocks_indexed = std::max(stats_.total_blocks_indexed, counts.blocks);
    std::shared_lock activities(activities_mutex_);
    stats_.unique_addresses = activities_.size();
  }
  VLOG_INFO(kIndexerLogTarget, "Indexer loaded from DB: {} txs, {} blocks, {} accounts", counts.transactions,
            counts.blocks, counts.accounts);
  {
    std::unique_lock lock(transactions_mutex_);
    if (transactions_.size() > kIndexLoadMaxTransactions) {
      std::vector<std::pair<std::uint64_t, std::string>> by_slot;
      by_slot.reserve(transactions_.size());
      for (const auto& [hash, tx] : transactions_) by_slot.emplace_back(tx.slot, hash);
      const std::size_t drop = transactions_.size() - kIndexLoadMaxTransactions;
      std::nth_element(by_slot.begin(), by_slot.begin() + static_cast<std::ptrdiff_t>(drop), by_slot.end());
      for (std::size_t i = 0; i < drop; ++i) transactions_.erase(by_slot[i].second);
    }
  }
  {
    std::unique_lock lock(blocks_mutex_);
    while (blocks_.size() > kIndexLoadMaxBlocks) blocks_.erase(blocks_.begin());
  }
  return counts;
}

std::optional<storage::IndexedTransaction> AddressIndexer::get_indexed_transaction(const std::string& tx_hash) {
  if (auto cached = transaction(tx_hash)) return cached;
  if (!store_) return std::nullopt;
  const storage::ColumnFamily cf = store_->cf(storage::INDEXES_CF);
  if (!cf) return std::nullopt;
  auto value = store_->get(cf, indexer_key("idx_tx:", tx_hash));
  if (!value || !value->has_value()) return std::nullopt;
  auto tx = indexer_decode<storage::IndexedTransaction>(storage::BytesRef(**value));
  if (!tx) return std::nullopt;
  std::unique_lock lock(transactions_mutex_);
  transactions_.insert_or_assign(tx_hash, *tx);
  return tx;
}

IndexSearchPage AddressIndexer::search_indexed_transactions(const IndexSearchQuery& query) const {
  IndexSearchPage page;
  page.limit = query.limit ? std::min(*query.limit, kIndexSearchMaxLimit) : kIndexSearchDefaultLimit;
  page.offset = query.offset.value_or(0);
  auto keep = [&query](const storage::IndexedTransaction& tx) {
    if (query.tx_type && tx.tx_type != *query.tx_type) return false;
    if (query.min_amount && tx.amount < *query.min_amount) return false;
    if (query.max_amount && tx.amount > *query.max_amount) return false;
    if (query.from_slot && tx.slot < *query.from_slot) return false;
    if (query.to_slot && tx.slot > *query.to_slot) return false;
    return true;
  };
  std::vector<storage::IndexedTransaction> kept;
  {
    std::shared_lock tx_lock(transactions_mutex_);
    if (query.address) {
      std::shared_lock addr_lock(address_lists_mutex_);
      if (auto list = address_lists_.find(*query.address); list != address_lists_.end()) {
        for (const auto& hash : list->second) {
          auto it = transactions_.find(hash);
          if (it != transactions_.end() && keep(it->second)) kept.push_back(it->second);
        }
      }
    } else {
      for (const auto& [hash, tx] : transactions_) {
        if (keep(tx)) kept.push_back(tx);
      }
    }
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.slot > b.slot; });
  page.total = kept.size();
  if (page.offset < kept.size()) {
    const std::uint64_t end = page.offset + std::min<std::uint64_t>(page.limit, kept.size() - page.offset);
    page.items.assign(std::make_move_iterator(kept.begin() + static_cast<std::ptrdiff_t>(page.offset)),
                      std::make_move_iterator(kept.begin() + static_cast<std::ptrdiff_t>(end)));
  }
  page.has_more = page.offset < page.total && page.items.size() < page.total - page.offset;
  return page;
}

std::vector<storage::AccountActivity> AddressIndexer::get_top_accounts(std::size_t count) const {
  std::vector<storage::AccountActivity> out;
  {
    std::shared_lock lock(activities_mutex_);
    out.reserve(activities_.size());
    for (const auto& [address, activity] : activities_) out.push_back(activity);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.tx_count > b.tx_count; });
  if (out.size() > count) out.resize(count);
  return out;
}

std::shared_ptr<AddressIndexer> indexer_handle() { return indexer_cell().load(); }

void install_address_indexer(std::shared_ptr<AddressIndexer> indexer) { indexer_cell().store(std::move(indexer)); }

std::shared_ptr<AddressIndexer> init_indexer(std::shared_ptr<storage::Store> store) {
  auto indexer = std::make_shared<AddressIndexer>(std::move(store));
  indexer->load_from_store();
  const IndexStats stats = indexer->stats();
  std::shared_ptr<AddressIndexer> expected;
  if (!indexer_cell().compare_exchange_strong(expected, indexer)) indexer = std::move(expected);
  VLOG_INFO(kIndexerLogTarget, "Indexer initialized: {} txs, {} blocks cached", stats.total_transactions_indexed,
            stats.total_blocks_indexed);
  return indexer;
}

}  // namespace velta::blockchain
