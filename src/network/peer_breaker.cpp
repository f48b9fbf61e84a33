#include "network/peer_breaker.hpp"

#include <limits>
#include <string_view>

#include "network/gossip_tunables.hpp"
#include "util/log.hpp"

namespace velta::network {
namespace {

std::string_view breaker_peer_prefix(const std::string& peer_id) {
  return std::string_view(peer_id).substr(0, 12);
}

bool breaker_entry_idle(const BreakerEntry& e) { return !e.open_until && e.failure_count == 0; }

}  // namespace

bool PeerBreakerTable::is_open(const std::string& peer_id, runtime::Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(peer_id);
  if (it == entries_.end() || !it->second.open_until) return false;
  if (now < *it->second.open_until) return true;
  it->second = BreakerEntry{};
  return false;
}

void PeerBreakerTable::record_failure(const std::string& peer_id, runtime::Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(peer_id);
  if (it == entries_.end()) {
    if (entries_.size() > kBreakerTableIdleSweepAt) std::erase_if(entries_, [](const auto& kv) {
      return breaker_entry_idle(kv.second);
    });
    it = entries_.emplace(peer_id, BreakerEntry{}).first;
  }
  BreakerEntry& e = it->second;
  if (!e.window_started_at) {
    e.window_started_at = now;
  } else if (now - *e.window_started_at > kBreakerFailureWindow) {
    e.failure_count = 0;
    e.window_started_at = now;
  }
  if (e.failure_count < std::numeric_limits<std::uint32_t>::max()) ++e.failure_count;
  const std::uint32_t threshold = peer_breaker_failure_threshold();
  if (e.failure_count >= threshold && !e.open_until) {
    e.open_until = now + kBreakerOpenPeriod;
    VLOG_WARN(kPeerBreakerLogTarget,
              "[BREAKER] Tripped circuit for peer {} after {} stream failures (threshold {}) in {}s — skipping "
              "fanout for {}s",
              breaker_peer_prefix(peer_id), e.failure_count, threshold, kBreakerFailureWindow.count(),
              kBreakerOpenPeriod.count());
  }
}

void PeerBreakerTable::record_success(const std::string& peer_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(peer_id);
  if (it == entries_.end()) return;
  it->second.failure_count = 0;
  it->second.window_started_at.reset();
}

std::optional<BreakerEntry> PeerBreakerTable::entry(const std::string& peer_id) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(peer_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::size_t PeerBreakerTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

PeerBreakerTable& PEER_BREAKERS() {
  static PeerBreakerTable table;
  return table;
}

bool breaker_is_open(const std::string& peer_id, runtime::Clock::time_point now) {
  return PEER_BREAKERS().is_open(peer_id, now);
}
void breaker_record_failure(const std::string& peer_id, runtime::Clock::time_point now) {
  PEER_BREAKERS().record_failure(peer_id, now);
}
void breaker_record_success(const std::string& peer_id) { PEER_BREAKERS().record_success(peer_id); }

}  // namespace velta::network
