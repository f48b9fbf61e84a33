#include "vornic/leader.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "blockchain/execution/block_helpers.hpp"
#include "crypto/blake3.hpp"
#include "crypto/ed25519.hpp"
#include "metrics/metrics.hpp"
#include "staking/min_stake.hpp"
#include "storage/keys.hpp"
#include "sync/slot_manager.hpp"
#include "util/base58.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "vornic/domain_tags.hpp"
#include "vornic/published_leaders.hpp"

namespace velta::vornic {
namespace {

using u128 = unsigned __int128;

constexpr std::uint64_t kLeaderStabilityPruneSlots = 50;
constexpr std::uint64_t kLeaderStabilityRepeatSlots = 30;

std::optional<std::uint64_t> leader_global_slot_manager_slot() {
  auto manager = sync::global_slot_manager();
  if (!manager) return std::nullopt;
  return manager->current_slot();
}

std::atomic<LeaderSlotManagerReader> g_leader_slot_manager{&leader_global_slot_manager_slot};
std::atomic<std::uint64_t> g_last_leader_word{0};

struct LeaderStabilityMap {
  std::mutex mutex;
  std::map<std::uint64_t, std::uint64_t> fingerprint_by_slot;
};
LeaderStabilityMap& leader_stability() {
  static LeaderStabilityMap map;
  return map;
}

std::uint64_t leader_env_u64(const char* name, std::uint64_t fallback) {
  auto text = util::env_text(name);
  if (!text) return fallback;
  return util::parse_unsigned_u64(*text).value_or(fallback);
}

std::optional<std::uint64_t> leader_position(std::span<const EligibleValidator> eligible, const LeaderKey& key) {
  for (std::size_t i = 0; i < eligible.size(); ++i) {
    if (eligible[i].key == key) return i;
  }
  return std::nullopt;
}

std::uint64_t leader_set_fingerprint(std::span<const EligibleValidator> eligible) {
  Bytes input;
  input.reserve(eligible.size() * 40);
  for (const auto& v : eligible) {
    input.insert(input.end(), v.key.begin(), v.key.end());
    const auto stake = storage::le8(v.stake);
    input.insert(input.end(), stake.begin(), stake.end());
  }
  const auto digest = crypto::blake3(input);
  return storage::read_le8_prefix(digest);
}

void leader_track_stability(std::uint64_t slot, std::span<const EligibleValidator> eligible) {
  const std::uint64_t fingerprint = leader_set_fingerprint(eligible);
  bool unstable = false;
  {
    auto& tracker = leader_stability();
    std::lock_guard lock(tracker.mutex);
    auto& map = tracker.fingerprint_by_slot;
    const auto behind = [slot](std::uint64_t entry_slot) { return slot > entry_slot ? slot - entry_slot : 0; };
    std::erase_if(map, [&](const auto& entry) { return behind(entry.first) >= kLeaderStabilityPruneSlots; });
    const bool seen = std::any_of(map.begin(), map.end(), [&](const auto& entry) {
      return entry.second == fingerprint && behind(entry.first) < kLeaderStabilityRepeatSlots;
    });
    if (seen) return;
    map[slot] = fingerprint;
    unstable = map.size() >= 3;
  }
  if (unstable) {
    VLOG_DEBUG(kLeaderLogTarget,
               "[CONSENSUS FIX] Validator set instability detected for slot {} - proceeding with leadership selection "
               "for multi-node consensus",
               slot);
  }
}

// The published leader of `slot` as a key: absent text, bad base58, wrong length or an
// invalid point all give nothing; `invalid` tells the last three from the first.
std::optional<LeaderKey> leader_published_key(std::uint64_t slot, bool& invalid) {
  invalid = false;
  auto text = published_leader_for_slot(slot);
  if (!text || text->empty()) return std::nullopt;
  invalid = true;
  auto bytes = util::base58_decode(*text);
  if (!bytes || bytes->size() != 32 || !crypto::ed25519_is_valid_point(*bytes)) return std::nullopt;
  invalid = false;
  LeaderKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// Steps 6 to 8 for a non-empty eligible list: the leader's position and the mode.
std::pair<std::uint64_t, LeaderSelectionMode> leader_pick(std::uint64_t slot,
                                                          std::span<const EligibleValidator> eligible) {
  if (eligible.size() == 1) return {0, LeaderSelectionMode::Single};
  if (eligible.size() == 2) return {slot % 2, LeaderSelectionMode::TwoValidator};
  const std::uint64_t window = slot / rr_slots_per_leader();
  const std::uint64_t draw_from = stake_weighted_leader_from_slot();
  if (draw_from != 0 && slot >= draw_from) {
    return {stake_weighted_pick(window, eligible), LeaderSelectionMode::StakeWeighted};
  }
  return {window % eligible.size(), LeaderSelectionMode::RoundRobin};
}

}  // namespace

std::string_view leader_mode_text(LeaderSelectionMode mode) {
  switch (mode) {
    case LeaderSelectionMode::PublishedSchedule:
      return "PublishedSchedule";
    case LeaderSelectionMode::Single:
      return "Single";
    case LeaderSelectionMode::TwoValidator:
      return "2-Validator Deterministic";
    case LeaderSelectionMode::StakeWeighted:
      return "VRF Multi-Validator";
    case LeaderSelectionMode::RoundRobin:
      return "RoundRobin";
  }
  return "VRF Multi-Validator";
}

std::vector<EligibleValidator> eligible_validators(std::span<const genesis::ValidatorInfo> validators) {
  std::vector<EligibleValidator> out;
  out.reserve(validators.size());
  for (const auto& v : validators) {
    if (staking::stake_is_consensus_eligible(v.stake)) out.push_back({v.public_key, v.stake});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const EligibleValidator& a, const EligibleValidator& b) { return a.key < b.key; });
  return out;
}

std::uint64_t rr_slots_per_leader() {
  const std::uint64_t v = leader_env_u64("VELTA_RR_SLOTS_PER_LEADER", kDefaultRrSlotsPerLeader);
  return v == 0 ? kDefaultRrSlotsPerLeader : v;
}

std::uint64_t stake_weighted_leader_from_slot() { return leader_env_u64("VELTA_STAKE_WEIGHTED_LEADER_FROM_SLOT", 0); }

std::uint64_t stake_weighted_position(u128 r, std::span<const EligibleValidator> eligible) {
  u128 running = 0;
  for (std::size_t i = 0; i < eligible.size(); ++i) {
    running += eligible[i].stake;
    if (r < running) return i;
  }
  return eligible.empty() ? 0 : eligible.size() - 1;
}

std::uint64_t stake_weighted_pick(std::uint64_t window, std::span<const EligibleValidator> eligible) {
  if (eligible.empty()) return 0;
  u128 total = 0;
  for (const auto& v : eligible) total += v.stake;
  if (total == 0) return window % eligible.size();
  std::uint8_t input[kLeaderDrawDomainTag.size() + 8];
  std::memcpy(input, kLeaderDrawDomainTag.data(), kLeaderDrawDomainTag.size());
  const auto window_le = storage::le8(window);
  std::memcpy(input + kLeaderDrawDomainTag.size(), window_le.data(), window_le.size());
  const auto digest = crypto::blake3(ByteView(input, sizeof(input)));
  return stake_weighted_position(static_cast<u128>(storage::read_le8_prefix(digest)) % total, eligible);
}

void set_leader_slot_manager_reader(LeaderSlotManagerReader reader) {
  g_leader_slot_manager.store(reader != nullptr ? reader : &leader_global_slot_manager_slot);
}

LeaderDecision select_leader_for_slot(std::uint64_t slot, std::span<const genesis::ValidatorInfo> validators,
                                      const LeaderKey& own_key) {
  const auto eligible = eligible_validators(validators);
  LeaderDecision d;
  d.slot = slot;
  d.eligible_count = eligible.size();
  d.total_count = validators.size();
  d.mode = LeaderSelectionMode::StakeWeighted;
  if (eligible.empty()) {
    VLOG_WARN(kLeaderLogTarget, "[LEADER SELECTION] No consensus-eligible validators for slot {} (min_stake not met)",
              slot);
  }

  const LeaderSlotManagerReader reader = g_leader_slot_manager.load();
  const std::optional<std::uint64_t> current = reader ? reader() : std::nullopt;
  if (!current) {
    VLOG_WARN(kLeaderLogTarget, "[ROTATION GUARD] No global slot manager, skipping lag check");
  } else if (*current == 0) {
    VLOG_WARN(kLeaderLogTarget, "[ROTATION GUARD] Global slot manager present but slot=0, skipping lag check");
  } else if (util::env_flag_enabled("VELTA_ENABLE_LEADER_LAG_GUARD") && *current > slot &&
             *current - slot > kLeaderLagGuardSlots) {
    VLOG_WARN(kLeaderLogTarget, "[ROTATION GUARD] Rejecting stale leadership decision for slot {} (current={})", slot,
              *current);
    return d;
  }

  if (eligible.size() >= 3) leader_track_stability(slot, eligible);
  if (eligible.empty()) return d;

  const auto self_position = leader_position(eligible, own_key);
  if (auto from = blockchain::published_leader_schedule_from_slot(); from && slot >= *from) {
    d.mode = LeaderSelectionMode::PublishedSchedule;
    d.self_index = self_position;
    bool invalid = false;
    auto key = leader_published_key(slot, invalid);
    if (!key) {
      if (invalid) {
        VLOG_ERROR(kLeaderLogTarget,
                   "[LEADER_SCHEDULE] Published leader for slot {} is not a valid Ed25519 key; halting production "
                   "safely",
                   slot);
      } else {
        VLOG_ERROR(kLeaderLogTarget,
                   "[LEADER_SCHEDULE] No cached published leader for activated slot {}; halting production safely",
                   slot);
      }
      return d;
    }
    d.leader = *key;
    d.leader_index = leader_position(eligible, *key);
    d.is_self = *key == own_key;
    return d;
  }

  const auto [index, mode] = leader_pick(slot, eligible);
  const LeaderKey& leader = eligible[index].key;
  d.leader = leader;
  d.leader_index = index;
  d.mode = mode;
  d.is_self = leader == own_key;
  d.self_index = self_position;
  if (mode == LeaderSelectionMode::Single && !d.is_self) d.self_index = UINT64_MAX;
  if (mode == LeaderSelectionMode::Single || mode == LeaderSelectionMode::TwoValidator) return d;

  VLOG_INFO(kLeaderLogTarget, "[LEADER DECISION] Slot {}: Leader is {}", slot, util::base58_encode(leader));
  const std::uint64_t word = storage::read_le8_prefix(leader);
  const std::uint64_t previous = g_last_leader_word.exchange(word);
  if (previous != 0 && previous != word) metrics::metric_cells().leader_changes_total.add();
  return d;
}

std::optional<LeaderKey> expected_leader_for_slot(std::uint64_t slot,
                                                  std::span<const genesis::ValidatorInfo> validators) {
  const auto eligible = eligible_validators(validators);
  if (eligible.empty()) return std::nullopt;
  if (auto from = blockchain::published_leader_schedule_from_slot(); from && slot >= *from) {
    bool invalid = false;
    return leader_published_key(slot, invalid);
  }
  return eligible[leader_pick(slot, eligible).first].key;
}

void reset_validator_set_stability() {
  auto& tracker = leader_stability();
  std::lock_guard lock(tracker.mutex);
  tracker.fingerprint_by_slot.clear();
}

std::size_t validator_set_stability_size() {
  auto& tracker = leader_stability();
  std::lock_guard lock(tracker.mutex);
  return tracker.fingerprint_by_slot.size();
}

}  // namespace velta::vornic
