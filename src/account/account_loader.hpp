#pragma once
// Loading accounts into ACCOUNTS, the dirty-account set and the account LRU.
//
//   DIRTY_ACCOUNTS  keys whose in-memory entry changed since it was last committed to the
//                   accounts column family, each with the generation of its latest mark:
//                   a commit clears a mark only when it wrote the value of that generation.
//   ACCOUNT_LRU     the order in which loaded keys entered ACCOUNTS (front = oldest), capped
//                   at 51,000 keys; only loads add to it, so only loaded accounts are evicted.
//
// Eviction runs after a load that inserted an entry: once ACCOUNTS holds more than 55,000
// entries (and fewer than 50,000 keys are dirty) it removes the oldest entries down to
// 50,000, skipping dirty keys and entries someone else still holds.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "account/account_caches.hpp"
#include "blockchain/error.hpp"
#include "runtime/task.hpp"
#include "storage/database.hpp"

namespace velta::account {

inline constexpr std::size_t kLruOrderCap = 51'000;
inline constexpr std::size_t kEvictionTrigger = 55'000;
inline constexpr std::size_t kDirtyCeiling = 50'000;
inline constexpr std::size_t kEvictionTarget = 50'000;
static_assert(kEvictionTarget < kEvictionTrigger && kEvictionTarget < kLruOrderCap);

class DirtyAccounts {
 public:
  DirtyAccounts();
  DirtyAccounts(const DirtyAccounts&) = delete;
  DirtyAccounts& operator=(const DirtyAccounts&) = delete;

  // Marks the key changed; returns the mark's generation (unique, increasing).
  std::uint64_t mark(const std::string& key);
  bool contains(const std::string& key) const;
  // The key's current generation, or 0 when it is not marked.
  std::uint64_t generation(const std::string& key) const;
  std::size_t len() const;
  // Every marked key with its generation.
  std::vector<std::pair<std::string, std::uint64_t>> snapshot() const;
  // Removes the mark when it is still the one of `generation`; true when removed.
  bool clear_if(const std::string& key, std::uint64_t generation);
  void clear();

 private:
  struct Shard {
    mutable std::mutex mutex;
    std::unordered_map<std::string, std::uint64_t> marks;
  };
  static constexpr std::size_t kShards = 32;
  Shard& shard_for(const std::string& key) const;

  std::unique_ptr<Shard[]> shards_;
  std::atomic<std::uint64_t> next_generation_{1};
};

class AccountLru {
 public:
  AccountLru() = default;
  AccountLru(const AccountLru&) = delete;
  AccountLru& operator=(const AccountLru&) = delete;

  // Moves or adds the key to the back, then trims the front to the order cap.
  void touch(const std::string& key);
  bool contains(const std::string& key) const;
  std::size_t len() const;
  std::vector<std::string> keys() const;  // front first
  void clear();

  // The eviction described above over the given map and dirty set; returns the number evicted.
  std::size_t evict(AccountMap& accounts, const DirtyAccounts& dirty);

 private:
  mutable std::mutex mutex_;
  std::list<std::string> order_;
  std::unordered_map<std::string, std::list<std::string>::iterator> index_;
};

DirtyAccounts& DIRTY_ACCOUNTS();
AccountLru& ACCOUNT_LRU();

void touch_account_lru(const std::string& key);
void evict_account_lru();

using DatabaseHandle = std::shared_ptr<const storage::Database>;

// The key's shared entry: from ACCOUNTS, else loaded from the accounts column family (a
// zero-balance entry when the key is not stored) and entered into ACCOUNTS unless another
// task entered it meanwhile, whose entry is then returned. A read or decoding error gives a
// zero entry that is not cached; code that changes state uses load_account_data_checked.
runtime::Task<AccountEntry> load_account_data(std::string key, DatabaseHandle db);
// As above, but a read or decoding error is returned and nothing is cached.
runtime::Task<Result<AccountEntry, blockchain::BlockchainError>> load_account_data_checked(std::string key,
                                                                                           DatabaseHandle db);

}  // namespace velta::account
