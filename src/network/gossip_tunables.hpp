#pragma once
// Limits and time-outs of the gossip network, read from the environment, and the process-wide
// objects built from them. Objects that size something shared (the fan-out budget, the relay
// in-flight semaphores) read their variable once, at their first use; the per-operation
// values (stream time-outs, the breaker threshold, a new peer's send budget) are read at each
// use.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "runtime/sync.hpp"

namespace velta::network {

// Rule A, a bounded count: unset or unparsable gives `fallback`, and so does 0; any other value
// is clamped to [min, max]. No trimming.
std::uint64_t parse_bounded_count(const std::optional<std::string>& text, std::uint64_t fallback,
                                  std::uint64_t min, std::uint64_t max);
// Rule B, milliseconds with a floor: white space trimmed; unset, empty, unparsable or below
// `min` gives `fallback`; no upper bound.
std::chrono::milliseconds parse_millis_with_floor(const std::optional<std::string>& text,
                                                  std::chrono::milliseconds fallback, std::chrono::milliseconds min);
// The breaker threshold: an unsigned 32-bit value, no trimming; unset, unparsable or 0 gives
// 3; the result lies in [3, 100].
std::uint32_t parse_breaker_threshold(const std::optional<std::string>& text);

struct CountTunable {
  const char* variable;
  std::uint64_t fallback;
  std::uint64_t min;
  std::uint64_t max;
};
inline constexpr CountTunable kQuicSendMaxInFlight{"VELTA_QUIC_SEND_MAX_IN_FLIGHT", 64, 8, 4096};
inline constexpr CountTunable kQuicSendMaxInFlightPerPeer{"VELTA_QUIC_SEND_MAX_IN_FLIGHT_PER_PEER", 4, 1, 64};
inline constexpr CountTunable kVoteRelayMaxInFlight{"VELTA_HTTP_VOTE_RELAY_MAX_IN_FLIGHT", 64, 8, 4096};
inline constexpr CountTunable kBlockRelayMaxInFlight{"VELTA_HTTP_BLOCK_RELAY_MAX_IN_FLIGHT", 16, 4, 1024};

struct MillisTunable {
  const char* variable;
  std::chrono::milliseconds fallback;
  std::chrono::milliseconds min;
};
inline constexpr MillisTunable kQuicStreamOpenTimeout{"VELTA_QUIC_STREAM_OPEN_TIMEOUT_MS",
                                                      std::chrono::milliseconds(1000), std::chrono::milliseconds(100)};
inline constexpr MillisTunable kQuicStreamWriteTimeout{"VELTA_QUIC_STREAM_WRITE_TIMEOUT_MS",
                                                       std::chrono::milliseconds(2000), std::chrono::milliseconds(100)};
inline constexpr MillisTunable kVoteRelayTimeout{"VELTA_HTTP_VOTE_RELAY_TIMEOUT_MS", std::chrono::milliseconds(4000),
                                                 std::chrono::milliseconds(100)};
inline constexpr MillisTunable kBlockRelayTimeout{"VELTA_HTTP_BLOCK_RELAY_TIMEOUT_MS",
                                                  std::chrono::milliseconds(15000), std::chrono::milliseconds(250)};
inline constexpr const char* kBreakerThresholdVar = "VELTA_PEER_BREAKER_FAILURE_THRESHOLD";

// The tunable's current value from the environment.
std::uint64_t read_count_tunable(const CountTunable& tunable);
std::chrono::milliseconds read_millis_tunable(const MillisTunable& tunable);
// VELTA_PEER_BREAKER_FAILURE_THRESHOLD now.
std::uint32_t peer_breaker_failure_threshold();

// Process-wide semaphores, built at the first call with the count their variable gives then.
runtime::Semaphore& QUIC_FANOUT_BUDGET();
runtime::Semaphore& VOTE_RELAY_IN_FLIGHT();
runtime::Semaphore& BLOCK_RELAY_IN_FLIGHT();

// Per message kind: broadcasts joined, per-peer sends delivered and failed.
struct DeliveryCounters {
  std::uint64_t attempts = 0;
  std::uint64_t delivered = 0;
  std::uint64_t errors = 0;
  bool operator==(const DeliveryCounters&) const = default;
};
using DeliveryStats = std::unordered_map<std::string, DeliveryCounters>;

// Written by the fan-out join, read and reset by the delivery statistics task; both take the
// write side as a plain asynchronous mutex.
runtime::RwLock<DeliveryStats>& GOSSIP_DELIVERY_STATS();

}  // namespace velta::network
