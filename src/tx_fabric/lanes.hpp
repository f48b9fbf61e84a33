#pragma once
// Lane queues: one bounded priority queue per fabric lane. Items are ordered by
// (class, score, seq): higher class first, then higher score (IEEE total order), then the
// older admission. The queue is an ordered map so that both the best and the lowest item
// are at hand (insertion evicts the lowest when the lane is full).
//
// Every operation takes the lane's item mutex, then its signature-index mutex, and never
// another lane's.
#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "tx_fabric/claims.hpp"
#include "tx_fabric/fabric_types.hpp"
#include "util/result.hpp"
#include "util/sharded_map.hpp"

namespace velta::tx_fabric {

struct LaneKey {
  std::uint8_t priority_class = 0;
  double score = 0.0;
  std::uint64_t seq = 0;
};
// True when `a` comes before `b` (has the higher priority).
bool lane_key_before(const LaneKey& a, const LaneKey& b);
struct LaneKeyOrder {
  bool operator()(const LaneKey& a, const LaneKey& b) const { return lane_key_before(a, b); }
};
inline LaneKey lane_key_of(const FabricEntry& e) { return {e.priority_class, e.score, e.seq}; }

class LaneQueue {
 public:
  LaneQueue(FabricLane lane, std::size_t capacity, std::uint64_t per_sender_cap, std::shared_ptr<ClaimTable> claims);

  // Inserts the entry. At capacity the lowest item is evicted when the entry ranks above
  // it (its signature index, sender count and claim are released here; the caller gets it
  // back to undo the rest). Refusals: "sender {} exceeds per-sender cap {} in lane {}",
  // "lane {} full, incoming tx has lower priority"; a refused entry is left as it was.
  Result<std::optional<FabricEntry>> lane_insert(FabricEntry&& entry);

  // Up to n entries for which `ready` holds, highest priority first; their claims stay.
  std::vector<FabricEntry> lane_pop_ready(std::size_t n, const std::function<bool(const FabricEntry&)>& ready);

  // Removal by predicate: each removed entry's signature, sender count and claim are released.
  std::vector<FabricEntry> lane_remove_if(const std::function<bool(const FabricEntry&)>& match);
  std::vector<FabricEntry> lane_remove_expired(std::uint64_t slot);
  std::vector<FabricEntry> lane_remove_hashes(const std::unordered_set<std::string>& hashes);
  std::vector<FabricEntry> lane_remove_by_signature(const std::string& signature);

  bool lane_contains_signature(const std::string& signature) const;
  std::size_t size() const;
  std::vector<transaction::Transaction> lane_pending_transactions() const;
  // Calls f(const FabricEntry&) for every entry under the item mutex.
  void for_each(const std::function<void(const FabricEntry&)>& f) const;

  FabricLane lane() const noexcept { return lane_; }
  std::size_t capacity() const noexcept { return capacity_; }
  std::uint64_t sender_count(const std::string& sender) const { return per_sender_.get(sender).value_or(0); }

 private:
  using Items = std::map<LaneKey, FabricEntry, LaneKeyOrder>;
  // Releases what the lane itself holds for a removed entry.
  void forget_locked(const FabricEntry& e, bool release_claim);
  void sender_decrement(const std::string& sender);

  FabricLane lane_;
  std::size_t capacity_;
  std::uint64_t per_sender_cap_;
  util::ShardedMap<std::string, std::uint64_t> per_sender_{16};
  mutable std::mutex items_mutex_;
  Items items_;
  mutable std::mutex signatures_mutex_;
  std::unordered_set<std::string> signatures_;
  std::shared_ptr<ClaimTable> claims_;
};

// Whether an entry is expired at `slot`: its last_valid_slot is set and below the slot, or
// admitted_slot + the lane's time-to-live (saturating) is below it.
bool entry_expired(const FabricEntry& e, std::uint64_t slot);

// Six lane queues by lane id.
class LaneSet {
 public:
  LaneSet(const std::array<std::size_t, kLaneCount>& capacities, std::uint64_t per_sender_cap,
          const std::shared_ptr<ClaimTable>& system_claims, const std::shared_ptr<ClaimTable>& non_system_claims);

  LaneQueue& lane(FabricLane l) { return *lanes_[static_cast<std::size_t>(l)]; }
  const LaneQueue& lane(FabricLane l) const { return *lanes_[static_cast<std::size_t>(l)]; }
  std::size_t pending() const;

 private:
  std::array<std::unique_ptr<LaneQueue>, kLaneCount> lanes_;
};

inline constexpr std::array<std::size_t, kLaneCount> kDefaultLaneCapacities = {
    kLaneProfiles[0].capacity, kLaneProfiles[1].capacity, kLaneProfiles[2].capacity,
    kLaneProfiles[3].capacity, kLaneProfiles[4].capacity, kLaneProfiles[5].capacity};

// Per-lane quotas of a microbatch of size w: max(1, ceil(fraction x w)).
std::array<std::uint64_t, kLaneCount> lane_quotas(std::uint64_t w);

// The first 8 bytes (little-endian) of BLAKE3(seed_key || slot as 8 little-endian bytes).
std::uint64_t drain_order_seed(ByteView seed_key, std::uint64_t slot);

}  // namespace velta::tx_fabric
