#include "api/node_status.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "api/api_snapshot.hpp"
#include "api/slot_progress.hpp"
#include "consensus/vote_gate.hpp"
#include "api/peer_table.hpp"
#include "network/peer_manager.hpp"
#include "node/config_checks.hpp"
#include "runtime/timer.hpp"
#include "tx_fabric/fabric.hpp"
#include "util/log.hpp"
#include "util/set_once.hpp"
#include "util/u128.hpp"

namespace velta::api {
namespace {

using nlohmann::json;

util::SetOnce<LeaderSelector>& status_leader_selector_cell() {
  static util::SetOnce<LeaderSelector> cell{"status leader selector"};
  return cell;
}

// The per-request working record.
struct StatusWork {
  std::vector<std::string> warnings;
  std::uint64_t current_slot = 0, finalized_slot = 0, block_height = 0, last_block_slot = 0, leader_slot = 0;
  std::uint64_t total_transactions = 0, pipeline_size = 0;
  u128 total_supply = 0, burned_supply = 0;
  std::string recent_blockhash, state_root;
  std::uint64_t connected_peers = 0;
  LeaderDecision leader{std::nullopt, "unknown", 0, std::nullopt, std::nullopt, false};
  std::uint64_t leader_total_validators = 0;
};

void status_warn(std::string_view text) { VLOG_WARN(kProductionApisLogTarget, "\u26a0\ufe0f {}", text); }

json status_u128(u128 v) {
  if (v <= std::numeric_limits<std::uint64_t>::max()) return static_cast<std::uint64_t>(v);
  // Beyond 64 bits a JSON number is still written exactly.
  return json::parse(u128_to_string(v));
}

json status_optional(const std::optional<std::uint64_t>& v) { return v ? json(*v) : json(nullptr); }

// The timed wait, then on time-out its log line and one immediate second try, which adds
// the "_slow" warning when it succeeds.
template <class T>
runtime::Task<std::optional<runtime::ReadGuard<T>>> status_read(runtime::RwLock<T>& lock, runtime::Duration timeout,
                                                                 std::string_view log_text, const char* slow,
                                                                 StatusWork& w) {
  auto guard = co_await lock.try_read_for(timeout);
  if (guard) co_return guard;
  status_warn(log_text);
  guard = lock.try_read();
  if (guard) w.warnings.emplace_back(slow);
  co_return guard;
}

void status_chain(const blockchain::Blockchain& c, StatusWork& w) {
  w.last_block_slot = c.chain.empty() ? 0 : c.chain.back().slot;
  w.block_height = chain_block_height(c);
  store_cached_block_height(w.block_height);
  w.current_slot = w.leader_slot = c.current_slot;
  w.finalized_slot = std::min(c.finalized_slot, w.last_block_slot);
  w.total_transactions = c.processed_transactions;
  w.recent_blockhash = c.latest_block_hash;
  w.state_root = !c.chain.empty() && c.chain.back().state_root ? *c.chain.back().state_root : "unknown";
  u128 balances = 0;
  for (const auto& [key, amount] : c.balances) balances = saturating_add(balances, amount);
  w.total_supply = kStatusTotalSupply;
  w.burned_supply = balances >= w.total_supply ? 0 : w.total_supply - balances;
  const auto fabric = tx_fabric::global_tx_fabric();
  w.pipeline_size = fabric ? tx_fabric::fabric_pending_total(*fabric) : 0;
}

void status_chain_fallback(StatusWork& w) {
  const std::uint64_t tip = last_block_slot_mark();
  w.block_height = cached_block_height();
  w.last_block_slot = tip;
  // The production loop does not publish the slot it works on yet: LAST_BLOCK_SLOT alone.
  w.current_slot = w.leader_slot = tip;
  w.finalized_slot = std::min(tip, vornic::global_finalized_slot());
  w.recent_blockhash = std::string(64, '0');
  w.state_root = "unknown";
  status_warn(fmt::format("[/blockchain/status] Returning cached fallback snapshot (slot={}, tip={}, height={})",
                          w.current_slot, w.last_block_slot, w.block_height));
}

}  // namespace

bool set_status_leader_selector(LeaderSelector selector) {
  return status_leader_selector_cell().set(std::move(selector));
}

runtime::Task<std::string> build_node_status_document(const StatusSources& sources, const StatusTimeouts& timeouts) {
  StatusWork w;

  // 1. Chain state.
  bool chain_read = false;
  if (auto chain = sources.chain.chain ? sources.chain.chain() : nullptr) {
    auto guard = co_await status_read(*chain, timeouts.lock, "[/blockchain/status] Timed out acquiring blockchain state lock",
                                      "blockchain_lock_slow", w);
    if (guard) {
      status_chain(**guard, w);
      chain_read = true;
    }
  }
  if (!chain_read) {
    w.warnings.emplace_back("blockchain_lock_timeout");
    status_chain_fallback(w);
  }

  // 2.-3. Engine slot and finality; 4.-5. validator snapshot and leader.
  std::shared_ptr<runtime::RwLock<genesis::ValidatorSet>> validators;
  if (auto engine = sources.chain.engine ? sources.chain.engine() : nullptr) {
    auto guard = co_await status_read(*engine, timeouts.lock, "[/blockchain/status] Timed out acquiring Vornic BFT read lock",
                                      "vornic_lock_slow", w);
    if (!guard) {
      w.warnings.emplace_back("vornic_lock_timeout");
    } else {
      auto& bft = const_cast<vornic::VornicBft&>(**guard);
      const std::uint64_t engine_slot = bft.current_slot ? bft.current_slot->load() : 0;
      if (engine_slot != 0) {
        w.leader_slot = engine_slot;
        w.current_slot = std::max(w.current_slot, engine_slot);
      } else {
        w.leader_slot = w.current_slot;
      }
      auto finalized = co_await runtime::with_timeout(vornic_finalized_slot(bft), timeouts.lock);
      if (finalized) {
        w.finalized_slot = std::min(*finalized, w.last_block_slot);
      } else {
        w.warnings.emplace_back("finalized_slot_timeout");
        status_warn("[/blockchain/status] Timed out awaiting finalized slot snapshot");
      }
      validators = bft.validator_set;
    }
  }
  if (validators) {
    auto guard = co_await status_read(*validators, timeouts.lock, "[/blockchain/status] Timed out reading validator snapshot",
                                      "validator_snapshot_slow", w);
    if (!guard) {
      w.warnings.emplace_back("validator_snapshot_timeout");
      status_warn("[/blockchain/status] Validator snapshot unavailable after retries");
    } else {
      const std::vector<genesis::ValidatorInfo> list = (*guard)->validators;
      guard.reset();
      w.leader_total_validators = list.size();
      if (const LeaderSelector* select = status_leader_selector_cell().get(); select && *select) {
        w.leader = (*select)(w.leader_slot, list);
      }
    }
  }

  // 6.-7. Peers: the snapshot cache's count, else the live table.
  if (sources.peer_snapshot) {
    auto snap = co_await runtime::with_timeout(sources.peer_snapshot(), timeouts.peer_snapshot);
    if (!snap) {
      w.warnings.emplace_back("peer_snapshot_timeout");
      status_warn("[/blockchain/status] Timed out reading peer snapshot cache");
    } else if (*snap && (*snap)->built_at_secs != 0) {
      w.connected_peers = (*snap)->connected;
    }
  }
  if (w.connected_peers == 0) {
    if (auto manager = sources.peer_manager ? sources.peer_manager() : nullptr) w.connected_peers = peer_table_active_count(*manager);
  }

  // 8. Role.
  const node::NodeConfig& config = sources.config();
  const std::string raw_role = node::resolve_node_type(config);
  const std::string effective = consensus::effective_node_type(config);
  const std::string node_id = sources.node_id();
  const std::uint64_t stake = sources.registered_stake(node_id);
  const bool gate = sources.vote_gate();
  const bool runtime_validator = !config.disable_consensus && raw_role == "validator";

  json node_doc{{"can_attempt_vote", gate},
                {"effective_node_role", effective},
                {"is_leader", w.leader.is_leader},
                {"is_rpc_observer", node::is_observer_node_type(effective)},
                {"is_validator", !config.disable_consensus && effective == "validator"},
                {"is_validator_config", config.is_validator},
                {"is_validator_runtime", runtime_validator},
                {"is_voting_validator", runtime_validator && gate && stake > 0},
                {"leader_designated_index", status_optional(w.leader.designated_index)},
                {"leader_eligible_count", w.leader.eligible},
                {"leader_identity", w.leader.leader ? json(*w.leader.leader) : json(nullptr)},
                {"leader_my_index", status_optional(w.leader.my_index)},
                {"leader_slot", w.leader_slot},
                {"leader_strategy", w.leader.strategy},
                {"leader_total_validators", w.leader_total_validators},
                {"local_consensus_weight", gate ? stake : 0},
                {"node_id", node_id},
                {"node_role", effective},
                {"raw_node_role", raw_role},
                {"registered_consensus_weight", stake},
                {"uptime", sources.now_secs()}};
  if (!w.warnings.empty()) node_doc["status_warnings"] = w.warnings;

  json doc{
      {"blockchain",
       json{{"block_height", w.block_height},
            {"burned_supply", status_u128(w.burned_supply)},
            {"circulating_supply", status_u128(w.total_supply > w.burned_supply ? w.total_supply - w.burned_supply : 0)},
            {"current_slot", w.current_slot},
            {"finalized_slot", w.finalized_slot},
            {"last_block_slot", w.last_block_slot},
            {"pipeline_size", w.pipeline_size},
            {"recent_blockhash", w.recent_blockhash},
            {"slot_progress", build_slot_progress(w.current_slot, w.block_height, w.last_block_slot, w.finalized_slot)},
            {"state_root", w.state_root},
            {"total_supply", status_u128(w.total_supply)},
            {"total_transactions", w.total_transactions}}},
      {"network", json{{"connected_peers", w.connected_peers},
                       {"genesis_hash", sources.genesis_hash()},
                       {"network_id", "velta-mainnet"},
                       {"node_version", "1.0.0"}}},
      {"node", std::move(node_doc)},
  };
  co_return doc.dump();
}

http::Handler node_status_handler(StatusSources sources) {
  return [sources = std::move(sources)](const http::Request&, const http::PathParams&) -> runtime::Task<http::Response> {
    co_return http::Response::json(co_await build_node_status_document(sources, StatusTimeouts{}));
  };
}

}  // namespace velta::api
