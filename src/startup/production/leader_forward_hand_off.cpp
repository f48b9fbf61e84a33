#include "startup/production/leader_forward_hand_off.hpp"

#include <limits>
#include <mutex>

#include "tx_fabric/leader_forward.hpp"

namespace velta::startup::production {

UpcomingSlotRecord create_upcoming_slot_record(std::uint64_t slot) {
  UpcomingSlotRecord record;
  record.slot = slot;
  record.created = util::monotonic_now();
  return record;
}

void lumet_begin_slot(LumetSlotCache& lumet, std::uint64_t slot) {
  lumet.current_slot.exchange(slot);
  for (auto& shard : lumet.shards) {
    std::unique_lock lock(shard.lock);
    shard.entries.clear();
  }
}

namespace {
struct HandOffEngines {
  std::mutex mutex;
  std::shared_ptr<LeaderForward> forward;
  std::shared_ptr<LumetSlotCache> lumet;
};
HandOffEngines& hand_off_engines() {
  static HandOffEngines engines;
  return engines;
}

std::uint64_t hand_off_window() {
  const std::uint64_t per_leader = vornic::rr_slots_per_leader();
  if (per_leader > std::numeric_limits<std::uint64_t>::max() / 5) return std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t w = 5 * per_leader;
  return w < 5 ? 4 : w;
}
}  // namespace

std::shared_ptr<LeaderForward> leader_forward_engine() {
  std::lock_guard lock(hand_off_engines().mutex);
  return hand_off_engines().forward;
}
void install_leader_forward_engine(std::shared_ptr<LeaderForward> engine) {
  std::lock_guard lock(hand_off_engines().mutex);
  hand_off_engines().forward = std::move(engine);
}
std::shared_ptr<LumetSlotCache> global_lumet_engine() {
  std::lock_guard lock(hand_off_engines().mutex);
  return hand_off_engines().lumet;
}
void install_lumet_engine(std::shared_ptr<LumetSlotCache> engine) {
  std::lock_guard lock(hand_off_engines().mutex);
  hand_off_engines().lumet = std::move(engine);
}

void leader_schedule_hand_off(LeaderForward* engine, LumetSlotCache* lumet, std::uint64_t slot,
                              const vornic::LeaderDecision& decision, std::span<const genesis::ValidatorInfo> validators,
                              const vornic::LeaderKey& my_key) {
  if (engine == nullptr) return;
  const std::uint64_t previous = engine->current_slot.exchange(slot);
  if (previous < slot) {
    bool leads = false;
    {
      std::shared_lock lock(engine->upcoming_lock);
      auto it = engine->upcoming_leader_map.find(slot);
      leads = it != engine->upcoming_leader_map.end() && it->second == engine->own_key;
    }
    engine->is_current_leader.store(leads);
    if (leads) {
      std::unique_lock lock(engine->records_lock);
      if (!engine->slot_records.contains(slot)) engine->slot_records.emplace(slot, create_upcoming_slot_record(slot));
    }
    const std::uint64_t bound = slot < kSlotRecordKeep ? 0 : slot - kSlotRecordKeep;
    const MonoTime now = util::monotonic_now();
    std::unique_lock lock(engine->records_lock);
    std::erase_if(engine->slot_records, [bound](const auto& entry) { return entry.first < bound; });
    for (auto& shard : engine->recent_forwards) {
      std::unique_lock shard_lock(shard.lock);
      std::erase_if(shard.entries, [now](const auto& entry) { return now - entry.second >= kRecentForwardMaxAge; });
    }
  }
  if (lumet != nullptr) lumet_begin_slot(*lumet, slot);
  if (!decision.leader) return;
  std::map<std::uint64_t, vornic::LeaderKey> upcoming{{slot, *decision.leader}};
  const std::uint64_t window = hand_off_window();
  for (std::uint64_t k = 1; k <= window && slot + k > slot; ++k) {
    const auto next = vornic::select_leader_for_slot(slot + k, validators, my_key);
    if (next.leader) upcoming.emplace(slot + k, *next.leader);
  }
  std::unique_lock lock(engine->upcoming_lock);
  engine->upcoming_leader_map = std::move(upcoming);
  auto it = engine->upcoming_leader_map.find(engine->current_slot.load());
  engine->is_current_leader.store(it != engine->upcoming_leader_map.end() && it->second == engine->own_key);
}

void leader_schedule_hand_off(std::uint64_t slot, const vornic::LeaderDecision& decision,
                              std::span<const genesis::ValidatorInfo> validators, const vornic::LeaderKey& my_key) {
  if (auto forward = tx_fabric::leader_forward_engine()) {
    forward->store_slot(slot);
    if (decision.leader) {
      tx_fabric::LeaderSchedule schedule{{slot, *decision.leader}};
      const std::uint64_t window = hand_off_window();
      for (std::uint64_t k = 1; k <= window && slot + k > slot; ++k) {
        const auto next = vornic::select_leader_for_slot(slot + k, validators, my_key);
        if (next.leader) schedule.emplace(slot + k, *next.leader);
      }
      forward->update_schedule(std::move(schedule));
    }
  }
  auto engine = leader_forward_engine();
  if (!engine) return;
  auto lumet = global_lumet_engine();
  leader_schedule_hand_off(engine.get(), lumet.get(), slot, decision, validators, my_key);
}

}  // namespace velta::startup::production
