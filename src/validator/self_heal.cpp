#include "validator/self_heal.hpp"

#include <algorithm>
#include <optional>

#include "crypto/ed25519.hpp"
#include "runtime/blocking_pool.hpp"
#include "storage/schema.hpp"
#include "storage/store.hpp"
#include "util/base58.hpp"
#include "util/clock.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "validator/log_target.hpp"
#include "validator/stake.hpp"
#include "vornic/validator_directory.hpp"

namespace velta::validator {

namespace {

bool self_heal_is_self(const ValidatorInfo& v, std::string_view self_key_text) {
  return util::base58_encode(v.public_key) == self_key_text;
}

runtime::Task<void> self_heal_persist_override(const std::shared_ptr<storage::Store>& db, std::string id,
                                               std::uint64_t stake, std::string_view failure) {
  if (!db) co_return;
  auto writing = guard_stake_override(db, std::move(id), stake);
  auto written = co_await std::move(writing);
  if (!written) VLOG_WARN(kLogTarget, fmt::runtime(failure), written.error());
}

runtime::Task<void> self_heal_register(const std::shared_ptr<storage::Store>& db, std::string id,
                                       std::string_view failure) {
  if (!db) co_return;
  auto registering = ensure_validator_registered(db, std::move(id));
  auto registered = co_await std::move(registering);
  if (!registered) VLOG_WARN(kLogTarget, fmt::runtime(failure), registered.error());
}

}  // namespace

runtime::Task<void> self_heal_stage(ValidatorSetManager& manager, std::vector<ValidatorInfo>& candidates,
                                    std::string_view self_key_text, bool validator_runtime) {
  if (!validator_runtime) {
    VLOG_INFO(kLogTarget, "[SELF-HEAL] Skipping validator self-heal for fullnode/recovery runtime");
    co_return;
  }
  const std::string self(self_key_text);
  const std::uint64_t desired = vornic::genesis_stake(self).value_or(0);
  VLOG_INFO(kLogTarget, "[FIX-15b] Self-heal desired_self_stake for {} = {} (genesis={})", key_prefix(self, 8), desired,
            vornic::is_genesis_validator(self));
  const bool present = std::any_of(candidates.begin(), candidates.end(),
                                   [&](const ValidatorInfo& v) { return self_heal_is_self(v, self); });
  if (present) {
    for (auto& v : candidates) {
      if (!self_heal_is_self(v, self) || v.stake >= desired) continue;
      VLOG_WARN(kLogTarget, "[SELF-HEAL] Upgrading self stake from {} -> {}", v.stake, desired);
      v.stake = desired;
      v.is_online = true;
      auto persisting =
          self_heal_persist_override(manager.db, self, desired, "[SELF-HEAL] stake override persist failed: {}");
      co_await std::move(persisting);
    }
    co_return;
  }
  ValidatorKey key{};
  if (!util::base58_decode_into(self, key) || !crypto::ed25519_is_valid_point(key)) co_return;
  VLOG_WARN(kLogTarget, "[SELF-HEAL] Local validator self key missing from discovered set \u2013 injecting with stake {}",
            desired);
  candidates.emplace_back(key, desired, true);
  auto registering = self_heal_register(manager.db, self, "[SELF-HEAL] ensure_validator_registered failed: {}");
  co_await std::move(registering);
  if (desired != 0) {
    auto persisting =
        self_heal_persist_override(manager.db, self, desired, "[SELF-HEAL] stake override persist failed: {}");
    co_await std::move(persisting);
  }
}

void self_online_stage(std::vector<ValidatorInfo>& candidates, std::string_view self_key_text) {
  auto it = std::find_if(candidates.begin(), candidates.end(),
                         [&](const ValidatorInfo& v) { return self_heal_is_self(v, self_key_text); });
  if (it == candidates.end()) {
    VLOG_WARN(kLogTarget, "[SELF-ONLINE] Could not find self ({}) in validator list to mark online!",
              key_prefix(self_key_text, 12));
    return;
  }
  it->is_online = true;
  VLOG_INFO(kLogTarget, "[SELF-ONLINE] Marked self ({}) as online for leader eligibility", key_prefix(self_key_text, 12));
}

bool auto_stake_enabled() { return util::flag_one_or_true("AUTO_REMOTE_STAKE_ENABLED"); }

std::uint64_t auto_stake_floor() {
  const std::uint64_t configured = util::env_unsigned<std::uint64_t>("AUTO_REMOTE_FLOOR_STAKE", kDefaultAutoStakeFloor);
  if (configured >= kAutoStakeFloorThreshold) return configured;
  VLOG_WARN(kLogTarget, "[AUTO-STAKE] Floor stake {} below min_stake_threshold {}; clamping to threshold.", configured,
            kAutoStakeFloorThreshold);
  return kAutoStakeFloorThreshold;
}

std::uint64_t auto_stake_min_seen_secs() {
  return util::env_unsigned<std::uint64_t>("AUTO_REMOTE_MIN_SEEN_SECS", kDefaultAutoStakeMinSeenSecs);
}

void warn_if_auto_stake_enabled() {
  if (!auto_stake_enabled()) return;
  VLOG_WARN(kLogTarget,
            "[AUTO-STAKE] AUTO_REMOTE_STAKE_ENABLED is on: floor stakes given to remote validators are stored as "
            "their stake totals and stay after the switch is turned off");
}

runtime::Task<void> auto_stake_stage(ValidatorSetManager& manager, std::vector<ValidatorInfo>& candidates,
                                     std::string_view self_key_text, bool validator_runtime,
                                     const std::string& node_id, const GossipSend& send) {
  if (!auto_stake_enabled() || !validator_runtime) co_return;
  const std::uint64_t min = consensus_min_stake();
  std::size_t staked_online = 0;
  std::size_t zero_online = 0;
  for (const auto& v : candidates) {
    if (!v.is_online) continue;
    if (v.stake != 0 && v.stake >= min) ++staked_online;
    if (v.stake == 0) ++zero_online;
  }
  const bool immediate = staked_online == 1 && zero_online >= 1;
  if (immediate) {
    VLOG_INFO(kLogTarget,
              "[AUTO-STAKE] Immediate promotion mode active (staked_online=1, zero_online={}). Will bypass min_secs "
              "gating this cycle.",
              zero_online);
  }
  const std::uint64_t floor = auto_stake_floor();
  const std::uint64_t min_secs = auto_stake_min_seen_secs();
  const auto now = util::monotonic_now();

  std::optional<storage::WriteBatch> batch;
  bool promoted_any = false;
  for (auto& v : candidates) {
    const std::string text = util::base58_encode(v.public_key);
    if (text == self_key_text) continue;
    const auto shown = key_prefix(text, 12);
    if (v.stake > 0) {
      if (v.stake >= floor) continue;
      VLOG_WARN(kLogTarget, "[AUTO-STAKE UPGRADE] Increasing prior auto stake for {} from {} -> {} (new floor)", shown,
                v.stake, floor);
      v.stake = floor;
      auto persisting = self_heal_persist_override(manager.db, text, floor, "[AUTO-STAKE UPGRADE] persist failed: {}");
      co_await std::move(persisting);
      continue;
    }
    if (!v.last_seen || !v.is_online || v.auto_stake_assigned) continue;
    const std::uint64_t elapsed =
        now > *v.last_seen
            ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - *v.last_seen).count())
            : 0;
    if (!immediate && elapsed < min_secs) continue;

    v.stake = floor;
    v.auto_stake_assigned = true;
    promoted_any = true;
    VLOG_INFO(kLogTarget,
              "[AUTO-STAKE] Assigned floor stake {} to validator {} (elapsed={}s, min_secs={}, immediate_mode={})", floor,
              shown, elapsed, min_secs, immediate);
    auto registering = self_heal_register(manager.db, text, "[AUTO-STAKE] ensure_validator_registered failed: {}");
    co_await std::move(registering);
    auto persisting = self_heal_persist_override(manager.db, text, floor, "[AUTO-STAKE] stake override persist failed: {}");
    co_await std::move(persisting);
    if (manager.db) {
      if (!batch) batch.emplace();
      batch->put(manager.db->cf(storage::DEFAULT_CF), "auto_staked:" + text, std::string_view("1"));
    }
    if (send) {
      network::gossip::ValidatorSetDelta delta{network::gossip::ValidatorSetDeltaOp::Update, validator_info_json(v), 0};
      auto message = network::new_gossip_message(node_id, network::GossipMessageData(std::move(delta)));
      auto sending = send(std::move(message));
      auto sent = co_await std::move(sending);
      if (!sent) VLOG_WARN(kLogTarget, "[AUTO-STAKE] Immediate delta broadcast failed: {}", sent.error().to_string());
    }
  }
  if (batch) {
    auto write = [db = manager.db, b = std::move(*batch)]() mutable { return db->write(b); };
    auto written = co_await runtime::run_blocking(std::move(write));
    if (!written) VLOG_WARN(kLogTarget, "[AUTO-STAKE] Persistence batch write failed: {}", written.error());
  }
  if (promoted_any) VLOG_INFO(kLogTarget, "[AUTO-STAKE] Completed floor stake upgrades this cycle.");
}

}  // namespace velta::validator
