#pragma once
// Admission claims (bounded in-flight transactions per table), receipts (the last known
// status of each transaction) and per-account contention counts.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tx_fabric/fabric_types.hpp"
#include "util/sharded_map.hpp"

namespace velta::tx_fabric {

enum class ClaimOutcome : std::uint8_t { Reserved, Duplicate, Overloaded };

struct ClaimReservation {
  ClaimOutcome outcome = ClaimOutcome::Reserved;
  std::uint64_t depth = 0;  // Overloaded: the depth seen
  std::uint64_t capacity = 0;
};

// tx_hash -> expiry slot, with `depth`, the number of claims held.
class ClaimTable {
 public:
  ClaimTable() = default;

  ClaimReservation claim_reserve(const std::string& tx_hash, std::uint64_t capacity, std::uint64_t expiry_slot);
  // Removes the claim; true when one was held.
  bool claim_release(const std::string& tx_hash);
  // Removes every claim whose expiry slot + 150 (saturating) is below `slot`.
  std::size_t claim_reap(std::uint64_t slot);
  bool contains(const std::string& tx_hash) const { return claims_.contains(tx_hash); }
  std::uint64_t depth() const noexcept { return depth_.load(std::memory_order_relaxed); }

 private:
  void lower_depth(std::uint64_t by);

  util::ShardedMap<std::string, std::uint64_t> claims_{16};
  std::atomic<std::uint64_t> depth_{0};
};

// Slots after its expiry that a forgotten claim is kept before it is reaped.
inline constexpr std::uint64_t kClaimReapGraceSlots = 150;

struct Receipt {
  TxStatus status;
  std::uint64_t slot = 0;
};

class ReceiptMap {
 public:
  void receipt_set(const std::string& tx_hash, TxStatus status, std::uint64_t receipt_slot);
  std::optional<TxStatus> receipt_get(const std::string& tx_hash) const;
  std::optional<Receipt> receipt_entry(const std::string& tx_hash) const { return map_.get(tx_hash); }
  // Removes terminal receipts whose slot is below slot - retention (saturating at 0).
  std::size_t receipt_prune(std::uint64_t slot, std::uint64_t retention);
  // Executed becomes Confirmed; every other status stays.
  void mark_confirmed(const std::string& tx_hash);
  std::size_t size() const { return map_.size(); }

 private:
  util::ShardedMap<std::string, Receipt> map_{16};
};

// VELTA_FABRIC_RECEIPT_RETENTION_SLOTS: unsigned decimal; unset, invalid or below 32 gives 128.
std::uint64_t fabric_receipt_retention_slots();

// Per account key, the number of fabric entries that write it.
class ContentionTracker {
 public:
  void contention_acquire(const AccountAccess& access);
  void contention_release(const AccountAccess& access);
  // The largest count among `writes` (0 when none has one).
  std::uint32_t contention_of(const AccountAccess& access) const;
  std::optional<std::uint32_t> count(const std::string& key) const { return map_.get(key); }

 private:
  util::ShardedMap<std::string, std::uint32_t> map_{16};
};

}  // namespace velta::tx_fabric
