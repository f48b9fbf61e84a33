#pragma once
// RECENT_HASHES: the process-wide window of recently seen 32-byte hashes with their slots
// (block hashes of the chain, proof-of-history hashes of slots), newest first. Never saved.
//
// record_recent_hash(hash, slot), under one hold of a blocking write lock: drops every entry
// equal to (hash, slot), puts the pair in front, then drops entries from the back while the
// back one lies more than 2048 slots below `slot` (a back slot at or above `slot` counts as 0
// below and stops it), and finally keeps at most 2064 entries.
#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <vector>

#include "util/bytes.hpp"

namespace velta::blockchain {

inline constexpr std::uint64_t kRecentHashHorizonSlots = 2048;
inline constexpr std::size_t kRecentHashCapacity = 2064;
inline constexpr std::size_t kRecentHashInitialRoom = 520;

struct RecentHash {
  Hash32 hash{};
  std::uint64_t slot = 0;
  bool operator==(const RecentHash&) const = default;
};

class RecentHashWindow {
 public:
  RecentHashWindow() { oldest_first_.reserve(kRecentHashInitialRoom); }
  RecentHashWindow(const RecentHashWindow&) = delete;
  RecentHashWindow& operator=(const RecentHashWindow&) = delete;

  void record(const Hash32& hash, std::uint64_t slot);
  // Copy of the entries, newest first.
  std::vector<RecentHash> entries() const;
  std::size_t size() const;

 private:
  mutable std::shared_mutex mutex_;
  std::vector<RecentHash> oldest_first_;  // the back is the newest entry
};

RecentHashWindow& RECENT_HASHES();

void record_recent_hash(const Hash32& hash, std::uint64_t slot);

}  // namespace velta::blockchain
