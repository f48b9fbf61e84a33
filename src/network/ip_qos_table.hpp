#pragma once
// Per-address metering of inbound gossip: each sender address has a general token bucket
// (Spillway chunks) and a vote bucket. A new address starts with generous buckets; a verified
// vote re-sizes both to the voter's stake, and the sizes fall back to the unstaked ones when no
// verified vote refreshed them for 600 s. Above kQosPruneAbove entries, entries untouched for
// kQosIdleExpiry are removed.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velta::network {

inline constexpr std::size_t kQosPruneAbove = 100'000;
inline constexpr std::chrono::seconds kQosIdleExpiry{600};
inline constexpr std::chrono::seconds kQosStakeLifetime{600};
inline constexpr std::chrono::seconds kQosResizeHold{10};

struct QosEntry {
  using Instant = std::chrono::steady_clock::time_point;
  std::uint64_t stake = 0;
  double general_tokens = 500'000'000.0;
  double general_rate = 50'000'000.0;
  double general_capacity = 500'000'000.0;
  Instant general_refilled_at;
  double vote_tokens = 100'000'000.0;
  double vote_rate = 20'000'000.0;
  double vote_capacity = 100'000'000.0;
  Instant vote_refilled_at;
  Instant stake_set_at;
  Instant stake_expires_at;
  Instant touched_at;
};

class IpQosTable {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // The voter's stake as the validator cache holds it (0 below the minimum); nothing when the
  // cache is not set up, the voter is unknown or the cache is being written.
  using StakeLookup = std::function<std::optional<std::uint64_t>(std::string_view validator_id)>;

  explicit IpQosTable(Clock clock = {}, StakeLookup stake = {});

  // Takes `cost` from the vote or the general bucket of the address.
  bool qos_allow(std::string_view address, double cost, bool is_vote);
  // Re-sizes the buckets of the address from the voter's stake.
  void qos_note_verified_vote(std::string_view address, std::string_view validator_id);

  void set_stake_lookup(StakeLookup stake);
  std::optional<QosEntry> entry(std::string_view address) const;
  std::size_t size() const;

 private:
  QosEntry& entry_locked(const std::string& key, QosEntry::Instant now);

  Clock clock_;
  StakeLookup stake_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, QosEntry> entries_;
};

// The process-wide table (ip_qos_table).
IpQosTable& ip_qos_table();

// The key of an address text: the text before its first ':', or all of it.
std::string qos_address_key(std::string_view address);

}  // namespace velta::network
