#pragma once
// Per-peer circuit breaker of the QUIC fan-out: a threshold of stream failures within one 30 s
// window opens the peer's breaker for 30 s, during which broadcasts skip the peer's QUIC sends
// (the connection and UDP delivery are left alone). Operations are synchronous, take the table
// lock for a lookup and a few updates, and read the time from the caller.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "runtime/task.hpp"

namespace velta::network {

inline constexpr const char* kPeerBreakerLogTarget = "velta_blockchain::network::peer_circuit_breaker";
inline constexpr std::chrono::seconds kBreakerFailureWindow{30};
inline constexpr std::chrono::seconds kBreakerOpenPeriod{30};
// Above this many entries, a new entry first drops the idle ones (closed, no failures).
inline constexpr std::size_t kBreakerTableIdleSweepAt = 40'000;

struct BreakerEntry {
  std::optional<runtime::Clock::time_point> window_started_at;
  std::optional<runtime::Clock::time_point> open_until;
  std::uint32_t failure_count = 0;
  bool operator==(const BreakerEntry&) const = default;
};

class PeerBreakerTable {
 public:
  // True while the peer's breaker is open; an expired opening is closed and cleared.
  bool is_open(const std::string& peer_id, runtime::Clock::time_point now);
  // Counts one stream failure; trips the breaker when the count reaches the threshold.
  void record_failure(const std::string& peer_id, runtime::Clock::time_point now);
  // Clears the failure count and window; an open breaker stays open.
  void record_success(const std::string& peer_id);

  std::optional<BreakerEntry> entry(const std::string& peer_id) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, BreakerEntry> entries_;
};

// The process-wide table.
PeerBreakerTable& PEER_BREAKERS();

bool breaker_is_open(const std::string& peer_id, runtime::Clock::time_point now);
void breaker_record_failure(const std::string& peer_id, runtime::Clock::time_point now);
void breaker_record_success(const std::string& peer_id);

}  // namespace velta::network
