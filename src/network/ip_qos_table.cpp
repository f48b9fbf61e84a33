#include "network/ip_qos_table.hpp"

#include <algorithm>
#include <utility>

namespace velta::network {
namespace {

struct QosSizes {
  double general_rate, general_capacity, vote_rate, vote_capacity;
};

QosSizes qos_sizes_for(std::uint64_t stake) {
  if (stake == 0) return {1'000'000.0, 5'000'000.0, 200'000.0, 1'000'000.0};
  const double r = std::min(static_cast<double>(stake) * 0.1 + 1'000'000.0, 1'000'000'000.0);
  return {r, 5.0 * r, 0.2 * r, 5.0 * 0.2 * r};
}

void qos_apply_sizes(QosEntry& e, std::uint64_t stake) {
  const auto s = qos_sizes_for(stake);
  e.general_rate = s.general_rate;
  e.general_capacity = s.general_capacity;
  e.general_tokens = std::min(e.general_tokens, e.general_capacity);
  e.vote_rate = s.vote_rate;
  e.vote_capacity = s.vote_capacity;
  e.vote_tokens = std::min(e.vote_tokens, e.vote_capacity);
}

void qos_refill(double& tokens, double rate, double capacity, QosEntry::Instant& at, QosEntry::Instant now) {
  const double elapsed = now > at ? std::chrono::duration<double>(now - at).count() : 0.0;
  tokens = std::min(tokens + elapsed * rate, capacity);
  at = now;
}

}  // namespace

std::string qos_address_key(std::string_view address) {
  const auto colon = address.find(':');
  return std::string(colon == std::string_view::npos ? address : address.substr(0, colon));
}

IpQosTable::IpQosTable(Clock clock, StakeLookup stake) : clock_(std::move(clock)), stake_(std::move(stake)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

void IpQosTable::set_stake_lookup(StakeLookup stake) {
  std::lock_guard lock(mutex_);
  stake_ = std::move(stake);
}

QosEntry& IpQosTable::entry_locked(const std::string& key, QosEntry::Instant now) {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() > kQosPruneAbove) {
      std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.touched_at > kQosIdleExpiry; });
    }
    QosEntry fresh;
    fresh.general_refilled_at = fresh.vote_refilled_at = fresh.stake_set_at = fresh.stake_expires_at = now;
    it = entries_.emplace(key, fresh).first;
  }
  it->second.touched_at = now;
  return it->second;
}

bool IpQosTable::qos_allow(std::string_view address, double cost, bool is_vote) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  auto& e = entry_locked(qos_address_key(address), now);
  if (e.stake != 0 && now > e.stake_expires_at) {
    e.stake = 0;
    qos_apply_sizes(e, 0);
  }
  double& tokens = is_vote ? e.vote_tokens : e.general_tokens;
  if (is_vote) {
    qos_refill(tokens, e.vote_rate, e.vote_capacity, e.vote_refilled_at, now);
  } else {
    qos_refill(tokens, e.general_rate, e.general_capacity, e.general_refilled_at, now);
  }
  if (cost > tokens) return false;
  tokens -= cost;
  return true;
}

void IpQosTable::qos_note_verified_vote(std::string_view address, std::string_view validator_id) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  auto& e = entry_locked(qos_address_key(address), now);
  const auto stake = stake_ ? stake_(validator_id) : std::nullopt;
  if (!stake) return;
  e.stake_expires_at = now + kQosStakeLifetime;
  if (*stake == e.stake && now - e.stake_set_at < kQosResizeHold) return;
  e.stake = *stake;
  e.stake_set_at = now;
  qos_apply_sizes(e, *stake);
}

std::optional<QosEntry> IpQosTable::entry(std::string_view address) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(qos_address_key(address));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::size_t IpQosTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

IpQosTable& ip_qos_table() {
  static IpQosTable table;
  return table;
}

}  // namespace velta::network
