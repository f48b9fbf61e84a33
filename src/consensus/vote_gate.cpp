#include "consensus/vote_gate.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "network/inbound_validator_rules.hpp"
#include "node/config_cache.hpp"
#include "node/config_checks.hpp"
#include "node/node_id.hpp"
#include "staking/min_stake.hpp"
#include "storage/account_commit_gate.hpp"
#include "storage/database.hpp"
#include "storage/schema.hpp"
#include "sync/sync_status.hpp"
#include "util/clock.hpp"
#include "util/env.hpp"
#include "util/recovery_mode.hpp"
#include "vornic/validator_directory.hpp"

namespace velta::consensus {
namespace {

constexpr std::chrono::seconds kFullBlockRequestWindow{5};
constexpr std::uint64_t kSlotBroadcastWarnSecs = 5;

std::optional<std::uint64_t> gate_stake_from_db(const storage::Database& db, std::string_view node_id) {
  const storage::ColumnFamily cf = db.db().cf(storage::STAKE_CF);
  if (cf == nullptr) return std::nullopt;
  std::string key(storage::STAKE_TOTAL_PREFIX);
  key.append(node_id);
  auto value = db.db().get(cf, key);
  if (!value || !*value || (*value)->size() != 8) return std::nullopt;
  std::uint64_t stake = 0;
  for (int i = 7; i >= 0; --i) stake = (stake << 8) | (**value)[static_cast<std::size_t>(i)];
  return stake;
}

std::optional<std::uint64_t> gate_first_recorded_stake(const storage::Database* db, const node::NodeConfig& config,
                                                       std::string_view node_id) {
  if (db != nullptr) {
    if (auto stake = gate_stake_from_db(*db, node_id)) return stake;
  }
  if (auto stake = vornic::genesis_stake(node_id)) return stake;
  return network::configured_validator_stake(config, node_id);
}

struct FullBlockRequests {
  std::mutex mutex;
  std::unordered_map<std::string, util::MonotonicClock::time_point> granted;
};

FullBlockRequests& full_block_requests() {
  static FullBlockRequests registry;
  return registry;
}

}  // namespace

std::string effective_node_type(const node::NodeConfig& config) {
  std::string role = node::resolve_node_type(config);
  if (role == "validator" && config.is_validator && !config.disable_consensus && vornic::voting_disabled()) {
    return "rpc_validator_observer";
  }
  return role;
}

std::uint64_t stored_validator_total_stake(const storage::Database* db, const node::NodeConfig& config,
                                           std::string_view node_id, std::uint64_t min_stake) {
  const std::uint64_t stake = gate_first_recorded_stake(db, config, node_id).value_or(0);
  return stake != 0 && stake >= min_stake ? stake : 0;
}

std::uint64_t stored_validator_total_stake(std::string_view node_id) {
  const std::shared_ptr<storage::Database> db = storage::global_database();
  return stored_validator_total_stake(db.get(), node::config_or_default(), node_id, staking::min_validator_stake());
}

std::uint64_t own_registered_stake() { return stored_validator_total_stake(node::get_node_id()); }

VoteGateSources process_vote_gate_sources() {
  return VoteGateSources{
      []() -> const node::NodeConfig& { return node::config_or_default(); },
      [] { return util::recovery_mode_active(); },
      [] { return storage::account_state_untrusted(); },
      [] { return sync::sync_blocks_behind_estimate(); },
      [] { return sync::catch_up_owns_live_slots().load(); },
      [] { return sync::check_sync_lease(); },
      [] { return own_registered_stake(); },
  };
}

bool vote_gate_open(const VoteGateSources& sources) {
  const node::NodeConfig& config = sources.config();
  if (node::normalize_node_type(effective_node_type(config)) != "validator") return false;
  if (vornic::voting_disabled()) return false;
  if (config.disable_consensus) return false;
  if (sources.recovery_mode()) return false;
  if (sources.account_state_untrusted()) return false;
  const std::uint64_t max_behind =
      util::env_unsigned<std::uint64_t>(kVoteGateMaxBlocksBehindVar, kVoteGateMaxBlocksBehindDefault);
  const std::uint64_t behind = sources.blocks_behind();
  if (sources.catch_up_owns_live_slots()) return false;
  if (sources.sync_lease_active() && behind > max_behind) return false;
  return sources.own_stake() != 0;
}

bool vote_gate_open() { return vote_gate_open(process_vote_gate_sources()); }

bool meets_min_validator_stake(std::uint64_t stake) { return staking::stake_is_consensus_eligible(stake); }

bool full_block_request_due(std::string_view key) {
  FullBlockRequests& registry = full_block_requests();
  const auto now = util::monotonic_now();
  std::lock_guard lock(registry.mutex);
  std::erase_if(registry.granted, [now](const auto& entry) { return now - entry.second >= kFullBlockRequestWindow; });
  return registry.granted.emplace(std::string(key), now).second;
}

bool SlotBroadcastWarnGate::due() {
  const std::uint64_t now = util::unix_seconds();
  std::uint64_t stamp = stamp_.load(std::memory_order_relaxed);
  const std::uint64_t elapsed = now > stamp ? now - stamp : 0;
  return elapsed >= kSlotBroadcastWarnSecs && stamp_.compare_exchange_strong(stamp, now, std::memory_order_relaxed);
}

bool slot_broadcast_warn_due() {
  static SlotBroadcastWarnGate gate;
  return gate.due();
}

}  // namespace velta::consensus
