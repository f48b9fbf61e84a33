#include "startup/validator_set_registration.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "runtime/blocking_pool.hpp"
#include "runtime/timer.hpp"
#include "staking/stake_records.hpp"
#include "storage/schema.hpp"
#include "storage/store.hpp"
#include "util/base58.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "util/saturating.hpp"
#include "validator/stake.hpp"
#include "vornic/validator_directory.hpp"

namespace velta::startup {
namespace {

constexpr std::string_view kRegistrationTarget = "velta_blockchain";

bool registration_has_key(const std::vector<validator::ValidatorInfo>& list, const validator::ValidatorKey& key) {
  return std::any_of(list.begin(), list.end(), [&](const auto& v) { return v.public_key == key; });
}

// Section A once the chain set is held (its copy in `chain`).
runtime::Task<void> registration_merge_held(const ValidatorSetRegistration& r, const genesis::ValidatorSet& chain) {
  if (chain.validators.empty()) {
    VLOG_WARN(kRegistrationTarget, "[GENESIS SYNC] blockchain_validator_set is empty - no genesis validators to merge");
    co_return;
  }
  // The directory may hold the very lock already read-held here: read it again only when it
  // is another one (a second read behind a queued writer would never be granted).
  genesis::ValidatorSet snapshot;
  if (r.manager->cached_set == r.chain_set) {
    snapshot = chain;
  } else {
    snapshot = co_await r.manager->get_validator_set();
  }
  std::size_t added = 0;
  for (const auto& record : chain.validators) {
    if (registration_has_key(snapshot.validators, record.public_key)) continue;
    const std::string text = util::base58_encode(record.public_key);
    VLOG_INFO(kRegistrationTarget, "[GENESIS SYNC] Adding genesis validator {} (stake: {})",
              validator::key_prefix(text, 12), record.stake);
    snapshot.validators.push_back(record);
    ++added;
  }
  snapshot.total_stake = validator::total_eligible_stake(snapshot.validators);
  if (added == 0) {
    VLOG_INFO(kRegistrationTarget, "[GENESIS SYNC] All {} genesis validators already present in VSM",
              chain.validators.size());
    co_return;
  }
  if (r.publish) {
    r.publish(snapshot);
  } else {
    validator::publish_directory_snapshot(snapshot);
  }
  VLOG_INFO(kRegistrationTarget, "[GENESIS SYNC] Added {} genesis validators to VSM snapshot (total: {}, total_stake: {})",
            added, snapshot.validators.size(), snapshot.total_stake);
  if (!r.validator_runtime) {
    VLOG_INFO(kRegistrationTarget, "[GENESIS SYNC] Skipped broadcast for fullnode/recovery runtime");
  } else if (validator::get_validator_set_manager() != nullptr && r.broadcast_set) {
    co_await r.broadcast_set(snapshot);
    VLOG_INFO(kRegistrationTarget, "[GENESIS SYNC] Broadcasted merged validator set ({} validators) to all peers",
              snapshot.validators.size());
  }
}

}  // namespace

runtime::Task<void> merge_genesis_validators(const ValidatorSetRegistration& r) {
  VLOG_INFO(kRegistrationTarget, "[GENESIS SYNC] Merging genesis validators into VSM snapshot...");
  for (int attempt = 1;; ++attempt) {
    auto guard = co_await r.chain_set->try_read_for(kMergeLockAttemptTimeout);
    if (guard) {
      if (attempt >= 2) VLOG_INFO(kRegistrationTarget, "[GENESIS SYNC] Acquired read lock after {} attempts", attempt);
      // The read lock stays held across the publication and the broadcast.
      co_await registration_merge_held(r, **guard);
      co_return;
    }
    if (attempt == 1) VLOG_WARN(kRegistrationTarget, "[GENESIS SYNC] Read lock contention detected, retrying...");
    if (attempt % 10 == 0) {
      VLOG_WARN(kRegistrationTarget,
                "[GENESIS SYNC] Still waiting for read lock after {} attempts (possible gossip write lock held)",
                attempt);
    }
    if (attempt >= kMergeLockAttempts) {
      VLOG_ERROR(kRegistrationTarget,
                 "[GENESIS SYNC] Could not acquire read lock after 30 seconds - proceeding without genesis merge");
      VLOG_WARN(kRegistrationTarget, "[GENESIS SYNC] Skipping genesis validator merge due to lock timeout");
      co_return;
    }
    co_await runtime::sleep(kMergeLockPause);
  }
}

std::uint64_t read_canonical_stake(const storage::Store& db, std::string_view key_text) {
  auto cf = db.cf(storage::STAKE_CF);
  if (cf == nullptr) return 0;
  auto value = db.get(cf, fmt::format("{}{}", storage::STAKE_TOTAL_PREFIX, key_text));
  if (!value || !*value) return 0;
  return staking::read_stake_amount(**value).value_or(0);
}

runtime::Task<bool> ensure_self_present(const ValidatorSetRegistration& r, std::uint64_t canonical_stake) {
  if (!r.validator_runtime) {
    VLOG_INFO(kRegistrationTarget, "🔒 [VALIDATOR INIT] Skipping self-present mutation for fullnode/recovery runtime");
    co_return false;
  }
  const std::uint64_t adopted = validator::stake_filter(canonical_stake);
  bool changed = false;
  {
    auto guard = co_await r.manager->cached_set->try_write_for(kSelfPresentWriteTimeout);
    if (!guard) {
      VLOG_WARN(kRegistrationTarget, "⚠️ [ENSURE_SELF] cached_set write lock timeout (2s) — will retry next cycle");
      co_return false;
    }
    genesis::ValidatorSet& set = **guard;
    auto own = std::find_if(set.validators.begin(), set.validators.end(),
                            [&](const auto& v) { return v.public_key == r.node_key; });
    if (own == set.validators.end()) {
      set.validators.emplace_back(r.node_key, adopted, true);
      changed = true;
    } else {
      const bool update_allowed = util::flag_one_or_true("ALLOW_SELF_STAKE_UPDATE");
      if (!own->is_online) {
        own->is_online = true;
        changed = true;
      }
      if (own->stake == 0 && adopted != 0) {
        own->stake = adopted;
        changed = true;
      } else if (own->stake != 0 && update_allowed && adopted != 0 && adopted != own->stake) {
        VLOG_INFO(kRegistrationTarget, "🔄 [VALIDATOR INIT] Updating self stake from {} -> {} (ALLOW_SELF_STAKE_UPDATE)",
                  own->stake, adopted);
        own->stake = adopted;
        changed = true;
      }
    }
    if (changed) {
      set.total_stake = validator::total_eligible_stake(set.validators);
      set.epoch = util::saturating_add(set.epoch, 1);
      VLOG_INFO(kRegistrationTarget, "✅ [VALIDATOR INIT] Ensured self present in validator set (validators={}, total_stake={})",
                set.validators.size(), set.total_stake);
    }
  }
  if (changed && adopted != 0) {
    auto registered = co_await validator::register_validator_placeholder(r.db, r.node_key_text);
    if (!registered) {
      VLOG_WARN(kRegistrationTarget, "⚠️ [VALIDATOR INIT] Failed to ensure validator registration: {}",
                registered.error());
    }
    auto persisted = co_await validator::guard_stake_override(r.db, r.node_key_text, adopted);
    if (persisted) {
      VLOG_INFO(kRegistrationTarget, "💾 [VALIDATOR INIT] Persisted self stake override {} -> {}",
                validator::key_prefix(r.node_key_text, 8), adopted);
    } else {
      VLOG_WARN(kRegistrationTarget, "⚠️ [VALIDATOR INIT] Failed to persist self stake override: {}", persisted.error());
    }
    if (r.broadcast_self) co_await r.broadcast_self();
  }
  co_return changed;
}

runtime::Task<void> register_in_validator_set(const ValidatorSetRegistration& r) {
  co_await merge_genesis_validators(r);

  if (!r.validator_runtime) {
    VLOG_INFO(kRegistrationTarget, "[VALIDATOR INIT] Skipping self-registration for fullnode/recovery runtime");
  } else {
    auto job = [db = r.db, key = r.node_key_text] { return read_canonical_stake(*db, key); };
    const std::uint64_t canonical = co_await runtime::run_blocking(std::move(job));
    VLOG_INFO(kRegistrationTarget, "[FIX-15b] Early self-reg canonical stake for {} = {} (genesis_config_member={})",
              validator::key_prefix(r.node_key_text, 8), canonical, vornic::is_genesis_validator(r.node_key_text));
    const bool changed = co_await ensure_self_present(r, canonical);
    if (changed) {
      genesis::ValidatorSet snapshot = co_await r.manager->get_validator_set();
      if (r.broadcast_set) co_await r.broadcast_set(snapshot);
      VLOG_INFO(kRegistrationTarget, "[VALIDATOR SNAPSHOT] Broadcast immediate self-registration snapshot (validators={})",
                snapshot.validators.size());
    } else {
      VLOG_INFO(kRegistrationTarget, "[VALIDATOR INIT] Self already present prior to initial refresh");
    }
  }

  VLOG_INFO(kRegistrationTarget,
            "[VALIDATOR INIT] Initial run_once() refresh DISABLED - validators loaded from DB and managed via gossip");
  if (!r.validator_runtime) {
    VLOG_INFO(kRegistrationTarget, "[VALIDATOR BROADCAST] Skipping periodic validator broadcast for fullnode/recovery runtime");
  } else if (r.start_cache_broadcast) {
    r.start_cache_broadcast();
  }
  VLOG_INFO(kRegistrationTarget, "Periodic validator health check DISABLED - validators managed via gossip protocol");
  if (!r.validator_runtime) {
    VLOG_INFO(kRegistrationTarget, "[STARTUP CHECK] Skipping validator-set recovery for fullnode/recovery runtime");
  } else if (r.start_health_check) {
    r.start_health_check();
  }
  VLOG_INFO(kRegistrationTarget, "ValidatorSetManager initialized (post-build)");
}

}  // namespace velta::startup
