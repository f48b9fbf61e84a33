#include "tx_fabric/lanes.hpp"

#include <cmath>
#include <limits>

#include <fmt/core.h>

#include "crypto/blake3.hpp"
#include "util/saturating.hpp"

namespace velta::tx_fabric {

bool lane_key_before(const LaneKey& a, const LaneKey& b) {
  if (a.priority_class != b.priority_class) return a.priority_class > b.priority_class;
  if (auto c = std::strong_order(a.score, b.score); c != 0) return c > 0;
  return a.seq < b.seq;
}

LaneQueue::LaneQueue(FabricLane lane, std::size_t capacity, std::uint64_t per_sender_cap,
                     std::shared_ptr<ClaimTable> claims)
    : lane_(lane), capacity_(capacity), per_sender_cap_(per_sender_cap), claims_(std::move(claims)) {}

void LaneQueue::sender_decrement(const std::string& sender) {
  per_sender_.update(sender, [](std::uint64_t& n) {
    if (n > 0) --n;
  });
}

void LaneQueue::forget_locked(const FabricEntry& e, bool release_claim) {
  signatures_.erase(e.tx.signature);
  sender_decrement(e.tx.from);
  if (release_claim && claims_) claims_->claim_release(e.tx.tx_hash);
}

Result<std::optional<FabricEntry>> LaneQueue::lane_insert(FabricEntry&& entry) {
  std::uint64_t held = 0;
  per_sender_.upsert(entry.tx.from, [] { return std::uint64_t{0}; }, [&](std::uint64_t& n) { held = n; });
  if (held >= per_sender_cap_) {
    return Err(fmt::format("sender {} exceeds per-sender cap {} in lane {}", entry.tx.from, per_sender_cap_,
                           lane_name(lane_)));
  }
  std::lock_guard items_lock(items_mutex_);
  std::lock_guard sig_lock(signatures_mutex_);
  std::optional<FabricEntry> evicted;
  const LaneKey key = lane_key_of(entry);
  if (items_.size() >= capacity_) {
    if (items_.empty()) return Err(fmt::format("lane {} full, incoming tx has lower priority", lane_name(lane_)));
    auto lowest = std::prev(items_.end());
    if (!lane_key_before(key, lowest->first)) {
      return Err(fmt::format("lane {} full, incoming tx has lower priority", lane_name(lane_)));
    }
    evicted = std::move(lowest->second);
    items_.erase(lowest);
    forget_locked(*evicted, true);
  }
  signatures_.insert(entry.tx.signature);
  per_sender_.upsert(entry.tx.from, [] { return std::uint64_t{0}; }, [](std::uint64_t& n) { ++n; });
  items_.emplace(key, std::move(entry));
  return evicted;
}

std::vector<FabricEntry> LaneQueue::lane_pop_ready(std::size_t n, const std::function<bool(const FabricEntry&)>& ready) {
  std::vector<FabricEntry> taken;
  if (n == 0) return taken;
  std::lock_guard items_lock(items_mutex_);
  std::lock_guard sig_lock(signatures_mutex_);
  for (auto it = items_.begin(); it != items_.end() && taken.size() < n;) {
    if (!ready(it->second)) {
      ++it;
      continue;
    }
    forget_locked(it->second, false);
    taken.push_back(std::move(it->second));
    it = items_.erase(it);
  }
  return taken;
}

std::vector<FabricEntry> LaneQueue::lane_remove_if(const std::function<bool(const FabricEntry&)>& match) {
  std::vector<FabricEntry> removed;
  std::lock_guard items_lock(items_mutex_);
  std::lock_guard sig_lock(signatures_mutex_);
  for (auto it = items_.begin(); it != items_.end();) {
    if (!match(it->second)) {
      ++it;
      continue;
    }
    forget_locked(it->second, true);
    removed.push_back(std::move(it->second));
    it = items_.erase(it);
  }
  return removed;
}

std::vector<FabricEntry> LaneQueue::lane_remove_expired(std::uint64_t slot) {
  return lane_remove_if([slot](const FabricEntry& e) { return entry_expired(e, slot); });
}

std::vector<FabricEntry> LaneQueue::lane_remove_hashes(const std::unordered_set<std::string>& hashes) {
  return lane_remove_if([&](const FabricEntry& e) { return hashes.contains(e.tx.tx_hash); });
}

std::vector<FabricEntry> LaneQueue::lane_remove_by_signature(const std::string& signature) {
  if (!lane_contains_signature(signature)) return {};
  return lane_remove_if([&](const FabricEntry& e) { return e.tx.signature == signature; });
}

bool LaneQueue::lane_contains_signature(const std::string& signature) const {
  std::lock_guard sig_lock(signatures_mutex_);
  return signatures_.contains(signature);
}

std::size_t LaneQueue::size() const {
  std::lock_guard items_lock(items_mutex_);
  return items_.size();
}

std::vector<transaction::Transaction> LaneQueue::lane_pending_transactions() const {
  std::vector<transaction::Transaction> out;
  std::lock_guard items_lock(items_mutex_);
  out.reserve(items_.size());
  for (const auto& [key, e] : items_) out.push_back(e.tx);
  return out;
}

void LaneQueue::for_each(const std::function<void(const FabricEntry&)>& f) const {
  std::lock_guard items_lock(items_mutex_);
  for (const auto& [key, e] : items_) f(e);
}

bool entry_expired(const FabricEntry& e, std::uint64_t slot) {
  if (e.tx.last_valid_slot != 0 && e.tx.last_valid_slot < slot) return true;
  return util::saturating_add(e.admitted_slot, lane_profile(e.lane).ttl_slots) < slot;
}

LaneSet::LaneSet(const std::array<std::size_t, kLaneCount>& capacities, std::uint64_t per_sender_cap,
                 const std::shared_ptr<ClaimTable>& system_claims,
                 const std::shared_ptr<ClaimTable>& non_system_claims) {
  for (std::size_t i = 0; i < kLaneCount; ++i) {
    lanes_[i] = std::make_unique<LaneQueue>(static_cast<FabricLane>(i), capacities[i], per_sender_cap,
                                            kLaneProfiles[i].system_claims ? system_claims : non_system_claims);
  }
}

std::size_t LaneSet::pending() const {
  std::size_t n = 0;
  for (const auto& l : lanes_) n += l->size();
  return n;
}

std::array<std::uint64_t, kLaneCount> lane_quotas(std::uint64_t w) {
  std::array<std::uint64_t, kLaneCount> q{};
  for (std::size_t i = 0; i < kLaneCount; ++i) {
    double v = std::ceil(kLaneProfiles[i].drain_fraction * static_cast<double>(w));
    q[i] = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(v));
  }
  return q;
}

std::uint64_t drain_order_seed(ByteView seed_key, std::uint64_t slot) {
  crypto::Blake3Hasher h;
  h.update(seed_key);
  std::uint8_t le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(slot >> (8 * i));
  h.update(ByteView(le, 8));
  Hash32 d = h.finalize();
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | d[i];
  return v;
}

}  // namespace velta::tx_fabric
