#include "blockchain/state/recent_hashes.hpp"

#include <algorithm>
#include <mutex>

namespace velta::blockchain {

void RecentHashWindow::record(const Hash32& hash, std::uint64_t slot) {
  const RecentHash entry{hash, slot};
  std::unique_lock lock(mutex_);
  std::erase(oldest_first_, entry);
  oldest_first_.push_back(entry);
  // Horizon: only the oldest entries are examined, stopping at the first one inside it.
  std::size_t expired = 0;
  while (expired < oldest_first_.size()) {
    const std::uint64_t back_slot = oldest_first_[expired].slot;
    const std::uint64_t behind = slot > back_slot ? slot - back_slot : 0;
    if (behind <= kRecentHashHorizonSlots) break;
    ++expired;
  }
  if (oldest_first_.size() - expired > kRecentHashCapacity) expired = oldest_first_.size() - kRecentHashCapacity;
  oldest_first_.erase(oldest_first_.begin(), oldest_first_.begin() + static_cast<std::ptrdiff_t>(expired));
}

std::vector<RecentHash> RecentHashWindow::entries() const {
  std::shared_lock lock(mutex_);
  return std::vector<RecentHash>(oldest_first_.rbegin(), oldest_first_.rend());
}

std::size_t RecentHashWindow::size() const {
  std::shared_lock lock(mutex_);
  return oldest_first_.size();
}

RecentHashWindow& RECENT_HASHES() {
  static RecentHashWindow window;
  return window;
}

void record_recent_hash(const Hash32& hash, std::uint64_t slot) { RECENT_HASHES().record(hash, slot); }

}  // namespace velta::blockchain
