#include "network/gossip_tunables.hpp"

#include <algorithm>
#include <limits>

#include "util/env.hpp"

namespace velta::network {

std::uint64_t parse_bounded_count(const std::optional<std::string>& text, std::uint64_t fallback,
                                  std::uint64_t min, std::uint64_t max) {
  if (!text) return fallback;
  auto value = util::parse_unsigned_u64(*text);
  if (!value || *value == 0) return fallback;
  return std::clamp(*value, min, max);
}

std::chrono::milliseconds parse_millis_with_floor(const std::optional<std::string>& text,
                                                  std::chrono::milliseconds fallback, std::chrono::milliseconds min) {
  if (!text) return fallback;
  auto value = util::parse_unsigned_u64(util::trim_white_space(*text));
  if (!value) return fallback;
  constexpr auto kMaxMillis = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
  const auto ms = std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(*value, kMaxMillis)));
  return ms < min ? fallback : ms;
}

std::uint32_t parse_breaker_threshold(const std::optional<std::string>& text) {
  constexpr std::uint32_t kDefault = 3;
  constexpr std::uint32_t kMax = 100;
  if (!text) return kDefault;
  auto value = util::parse_unsigned<std::uint32_t>(*text);
  if (!value || *value == 0) return kDefault;
  return std::clamp(*value, kDefault, kMax);
}

std::uint64_t read_count_tunable(const CountTunable& tunable) {
  return parse_bounded_count(util::env_text(tunable.variable), tunable.fallback, tunable.min, tunable.max);
}

std::chrono::milliseconds read_millis_tunable(const MillisTunable& tunable) {
  return parse_millis_with_floor(util::env_text(tunable.variable), tunable.fallback, tunable.min);
}

std::uint32_t peer_breaker_failure_threshold() { return parse_breaker_threshold(util::env_text(kBreakerThresholdVar)); }

runtime::Semaphore& QUIC_FANOUT_BUDGET() {
  static runtime::Semaphore budget(static_cast<std::size_t>(read_count_tunable(kQuicSendMaxInFlight)));
  return budget;
}

runtime::Semaphore& VOTE_RELAY_IN_FLIGHT() {
  static runtime::Semaphore in_flight(static_cast<std::size_t>(read_count_tunable(kVoteRelayMaxInFlight)));
  return in_flight;
}

runtime::Semaphore& BLOCK_RELAY_IN_FLIGHT() {
  static runtime::Semaphore in_flight(static_cast<std::size_t>(read_count_tunable(kBlockRelayMaxInFlight)));
  return in_flight;
}

runtime::RwLock<DeliveryStats>& GOSSIP_DELIVERY_STATS() {
  static runtime::RwLock<DeliveryStats> stats;
  return stats;
}

}  // namespace velta::network
