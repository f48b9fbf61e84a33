#include "transaction/recent_tx_cache.hpp"

#include <algorithm>

#include "transaction/ingress_settings.hpp"

namespace velta::transaction {

RecentTxCache::RecentTxCache(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {
  index_.reserve(capacity_);
}

void RecentTxCache::unlink(std::uint32_t i) {
  Entry& e = entries_[i];
  if (e.prev != kNone) entries_[e.prev].next = e.next; else head_ = e.next;
  if (e.next != kNone) entries_[e.next].prev = e.prev; else tail_ = e.prev;
  e.prev = e.next = kNone;
}

void RecentTxCache::push_front(std::uint32_t i) {
  Entry& e = entries_[i];
  e.prev = kNone;
  e.next = head_;
  if (head_ != kNone) entries_[head_].prev = i;
  head_ = i;
  if (tail_ == kNone) tail_ = i;
}

void RecentTxCache::insert(const Transaction& tx) {
  std::lock_guard lock(mutex_);
  if (auto it = index_.find(tx.tx_hash); it != index_.end()) {
    entries_[it->second].tx = tx;
    unlink(it->second);
    push_front(it->second);
    return;
  }
  std::uint32_t slot;
  if (index_.size() >= capacity_) {
    slot = tail_;
    unlink(slot);
    index_.erase(entries_[slot].key);
    entries_[slot].key = tx.tx_hash;
    entries_[slot].tx = tx;
  } else {
    slot = static_cast<std::uint32_t>(entries_.size());
    entries_.push_back(Entry{tx.tx_hash, tx});
  }
  push_front(slot);
  index_.emplace(tx.tx_hash, slot);
}

std::optional<Transaction> RecentTxCache::lookup(const std::string& tx_hash) {
  std::lock_guard lock(mutex_);
  auto it = index_.find(tx_hash);
  if (it == index_.end()) return std::nullopt;
  unlink(it->second);
  push_front(it->second);
  return entries_[it->second].tx;
}

std::size_t RecentTxCache::size() const {
  std::lock_guard lock(mutex_);
  return index_.size();
}

RecentTxCache& recent_tx_cache_instance() {
  static RecentTxCache cache(recent_tx_cache_capacity());
  return cache;
}

void recent_tx_cache(const Transaction& tx) {
  if (!compact_block_relay_enabled()) return;
  recent_tx_cache_instance().insert(tx);
}

}  // namespace velta::transaction
