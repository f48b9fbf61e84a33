#include "tx_fabric/claims.hpp"

#include <algorithm>
#include <limits>

#include "util/env.hpp"
#include "util/saturating.hpp"

namespace velta::tx_fabric {

ClaimReservation ClaimTable::claim_reserve(const std::string& tx_hash, std::uint64_t capacity,
                                           std::uint64_t expiry_slot) {
  std::uint64_t seen = depth_.load(std::memory_order_relaxed);
  do {
    if (seen >= capacity) return {ClaimOutcome::Overloaded, seen, capacity};
  } while (!depth_.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel, std::memory_order_relaxed));
  if (claims_.try_insert(tx_hash, expiry_slot)) return {ClaimOutcome::Reserved, seen + 1, capacity};
  lower_depth(1);
  return {ClaimOutcome::Duplicate, depth(), capacity};
}

void ClaimTable::lower_depth(std::uint64_t by) {
  std::uint64_t seen = depth_.load(std::memory_order_relaxed);
  while (!depth_.compare_exchange_weak(seen, seen > by ? seen - by : 0, std::memory_order_acq_rel,
                                       std::memory_order_relaxed)) {
  }
}

bool ClaimTable::claim_release(const std::string& tx_hash) {
  if (!claims_.erase(tx_hash)) return false;
  lower_depth(1);
  return true;
}

std::size_t ClaimTable::claim_reap(std::uint64_t slot) {
  std::size_t removed = claims_.retain([slot](const std::string&, std::uint64_t& expiry) {
    return !(util::saturating_add(expiry, kClaimReapGraceSlots) < slot);
  });
  lower_depth(removed);
  return removed;
}

void ReceiptMap::receipt_set(const std::string& tx_hash, TxStatus status, std::uint64_t receipt_slot) {
  map_.insert_or_assign(tx_hash, Receipt{std::move(status), receipt_slot});
}

std::optional<TxStatus> ReceiptMap::receipt_get(const std::string& tx_hash) const {
  auto r = map_.get(tx_hash);
  if (!r) return std::nullopt;
  return std::move(r->status);
}

std::size_t ReceiptMap::receipt_prune(std::uint64_t slot, std::uint64_t retention) {
  const std::uint64_t cutoff = slot > retention ? slot - retention : 0;
  return map_.retain([cutoff](const std::string&, Receipt& r) { return !(r.status.terminal() && r.slot < cutoff); });
}

void ReceiptMap::mark_confirmed(const std::string& tx_hash) {
  map_.update(tx_hash, [](Receipt& r) {
    if (r.status.kind == TxStatusKind::Executed) r.status = TxStatus{TxStatusKind::Confirmed, {}};
  });
}

std::uint64_t fabric_receipt_retention_slots() {
  auto v = util::env_unsigned<std::uint64_t>("VELTA_FABRIC_RECEIPT_RETENTION_SLOTS", 128, util::Trim::yes);
  return v < 32 ? 128 : v;
}

void ContentionTracker::contention_acquire(const AccountAccess& access) {
  for (const auto& key : access.writes) {
    map_.upsert(key, [] { return std::uint32_t{0}; }, [](std::uint32_t& n) { ++n; });
  }
}

void ContentionTracker::contention_release(const AccountAccess& access) {
  for (const auto& key : access.writes) {
    map_.update_or_erase(key, [](std::uint32_t& n) {
      if (n <= 1) return false;
      --n;
      return true;
    });
  }
}

std::uint32_t ContentionTracker::contention_of(const AccountAccess& access) const {
  std::uint32_t high = 0;
  for (const auto& key : access.writes) high = std::max(high, map_.get(key).value_or(0));
  return high;
}

}  // namespace velta::tx_fabric
