#include "validator/discovery.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "crypto/ed25519.hpp"
#include "network/gossip_network.hpp"
#include "network/peer_manager.hpp"
#include "node/config.hpp"
#include "node/config_json.hpp"
#include "node/node_id.hpp"
#include "node/text_file.hpp"
#include "util/base58.hpp"
#include "util/clock.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "validator/log_target.hpp"
#include "validator/stake.hpp"
#include "vornic/validator_directory.hpp"

namespace velta::validator {

namespace {

// A peer id that names an alias or an address rather than a node: never a liveness key.
bool discovery_alias_id(std::string_view id) {
  return id.starts_with("bootstrap_") || id.find(':') != std::string_view::npos;
}

struct DiscoveryLiveness {
  bool quic_live = false;
  bool has_quic_state = false;
  runtime::Duration idle{};
};

std::string discovery_elapsed(runtime::Duration idle) {
  return fmt::format("{:.3f}s", std::chrono::duration<double>(idle).count());
}

runtime::Task<std::uint64_t> discovery_stake(const std::shared_ptr<storage::Store>& db, const std::string& id) {
  if (!db) co_return vornic::genesis_stake(id).value_or(0);
  auto stake = co_await load_validator_stake(db, id);
  co_return stake;
}

runtime::Task<Status> discovery_persist_stake(const std::shared_ptr<storage::Store>& db, const std::string& id,
                                              std::uint64_t stake) {
  if (!db) co_return Err("STAKE_CF missing");
  auto written = co_await guard_stake_override(db, id, stake);
  co_return written;
}

std::optional<ValidatorKey> discovery_key(const std::string& id) {
  auto decoded = util::base58_decode(id);
  if (!decoded || decoded->size() != 32 || !crypto::ed25519_is_valid_point(*decoded)) return std::nullopt;
  ValidatorKey key{};
  std::copy(decoded->begin(), decoded->end(), key.begin());
  return key;
}

}  // namespace

std::vector<PeerLiveness> peer_liveness_entries(network::PeerManager& peers) {
  const auto now = peers.now();
  std::vector<PeerLiveness> out;
  peers.peers().for_each([&](const std::string& id, const network::PeerInfo& p) {
    PeerLiveness entry;
    entry.peer_id = id;
    entry.validator_pubkey = p.validator_pubkey;
    entry.has_quic_state = p.quic_state.has_value();
    entry.quic_live = p.quic_state && p.quic_state->connection && !p.quic_state->connection->close_reason();
    const auto seen = p.last_seen();
    entry.idle = now > seen ? now - seen : runtime::Duration::zero();
    out.push_back(std::move(entry));
  });
  return out;
}

DiscoveryLivenessSets discovery_liveness(const std::vector<PeerLiveness>& entries) {
  std::map<std::string, DiscoveryLiveness> liveness;
  for (const auto& entry : entries) {
    std::string key;
    if (entry.validator_pubkey) {
      key = *entry.validator_pubkey;
    } else if (discovery_alias_id(entry.peer_id)) {
      continue;
    } else {
      key = entry.peer_id;
    }
    auto [it, first] = liveness.try_emplace(key, DiscoveryLiveness{entry.quic_live, entry.has_quic_state, entry.idle});
    if (first) continue;
    auto& value = it->second;
    if (entry.quic_live && !value.quic_live) value = DiscoveryLiveness{entry.quic_live, entry.has_quic_state, entry.idle};
    if (entry.has_quic_state) value.has_quic_state = true;
    value.idle = std::min(value.idle, entry.idle);
  }
  DiscoveryLivenessSets sets;
  for (const auto& [key, value] : liveness) {
    if (value.quic_live && value.idle <= kQuicOnlineWindow) {
      sets.quic.insert(key);
      VLOG_INFO(kLogTarget, "[QUIC ONLINE] {} has live QUIC (elapsed={})", key_prefix(key, 8),
                discovery_elapsed(value.idle));
    }
    if (value.idle <= kRecentActivityWindow) {
      if (value.has_quic_state) {
        sets.recent.insert(key);
      } else {
        VLOG_DEBUG(kLogTarget, "[LIVENESS] Skipping {} for recent_set: no QUIC state evidence (phantom entry)",
                   key_prefix(key, 8));
      }
    }
  }
  for (const auto& entry : entries) {
    if (discovery_alias_id(entry.peer_id) && entry.quic_live && !entry.validator_pubkey) {
      VLOG_WARN(kLogTarget, "Bootstrap alias {} has QUIC but no validator_pubkey binding - needs linking", entry.peer_id);
    }
  }
  return sets;
}

std::optional<node::ValidatorDiscoveryConfig> configured_discovery_section() {
  auto path = util::env_text("CONFIG_PATH");
  if (!path) return std::nullopt;
  auto text = node::read_utf8_file(*path);
  if (!text) return std::nullopt;
  auto config = node::read_node_config_json(std::string_view(*text));
  if (!config) return std::nullopt;
  return config->validator_discovery;
}

runtime::Task<std::vector<ValidatorInfo>> discover_validators(ValidatorSetManager& manager,
                                                              std::shared_ptr<network::GossipNetworkGDP> gossip,
                                                              std::string node_id) {
  const std::shared_ptr<storage::Store> db = manager.db;
  std::vector<std::string> candidates;
  std::map<std::string, std::uint64_t> bootstrap_stakes;

  // 1. The configured bootstrap list.
  if (auto section = configured_discovery_section()) {
    for (const auto& known : section->bootstrap_validators) {
      bootstrap_stakes.try_emplace(known.id, known.stake);
      candidates.push_back(known.id);
      VLOG_INFO(kLogTarget, "[BOOTSTRAP DISCOVERY] Added bootstrap validator: {} (stake: {})", key_prefix(known.id, 8),
                known.stake);
    }
    VLOG_INFO(kLogTarget, "[CONFIG DISCOVERY] Discovery method: {}, dynamic_validators: {}, stake_threshold: {}",
              section->method, section->allow_dynamic_validators, section->min_stake_threshold);
  }

  // 2. Else the registered records.
  if (!candidates.empty()) {
    VLOG_INFO(kLogTarget, "[CONFIG DISCOVERY] Using {} config-based validators, skipping database discovery",
              candidates.size());
  } else {
    if (db) {
      auto registered = co_await list_registered_validator_ids(db);
      candidates = std::move(registered);
    }
    VLOG_INFO(kLogTarget, "[DATABASE DISCOVERY] Found {} registered validators via replay mechanism", candidates.size());
  }

  // 3. Liveness from the peer registry.
  const std::shared_ptr<network::PeerManager> peers = gossip ? gossip->peer_manager : nullptr;
  const std::vector<PeerLiveness> entries = peers ? peer_liveness_entries(*peers) : std::vector<PeerLiveness>{};
  const auto [quic_set, recent_set] = discovery_liveness(entries);
  VLOG_INFO(kLogTarget, "[VALIDATOR DISCOVERY] Liveness snapshot \u00e2\u20ac\u201d QUIC:{} recent:{}", quic_set.size(),
            recent_set.size());

  // 4. This node as sole provisional validator.
  const bool auto_discover = util::env_truthy_exact_or_unset("AUTO_DISCOVER_VALIDATORS");
  if (candidates.empty()) {
    if (auto_discover) {
      candidates.push_back(node_id);
      VLOG_INFO(kLogTarget, "[AUTO-BOOTSTRAP] No configured validators. Using self {} as sole provisional validator",
                key_prefix(node_id, 8));
    } else {
      VLOG_INFO(kLogTarget,
                "[AUTO-BOOTSTRAP] Disabled (AUTO_DISCOVER_VALIDATORS=false) and no validators found; network will "
                "remain non-consensus until registrations occur");
    }
  }
  VLOG_INFO(kLogTarget, "[VALIDATOR DISCOVERY] Using strictly registered validators: {}", candidates.size());

  // 5. Connected peers with enough stake.
  const auto dynamic_section = configured_discovery_section();
  const bool dynamic = dynamic_section ? dynamic_section->allow_dynamic_validators : true;
  const std::uint64_t min_stake = dynamic_section ? dynamic_section->min_stake_threshold : kDefaultDynamicMinStake;
  std::vector<std::string> additional;
  if (dynamic) {
    VLOG_INFO(kLogTarget, "[DYNAMIC DISCOVERY] Checking connected peers for validators (min_stake: {})", min_stake);
    std::vector<std::pair<std::string, bool>> snapshot;
    if (peers) {
      peers->peers().for_each([&](const std::string& id, const network::PeerInfo& p) {
        snapshot.emplace_back(id, p.quic_state && p.quic_state->connection != nullptr);
      });
    }
    for (const auto& [id, connected] : snapshot) {
      if (std::find(candidates.begin(), candidates.end(), id) != candidates.end()) continue;
      if (!connected) continue;
      const std::uint64_t stake = co_await discovery_stake(db, id);
      if (stake >= min_stake) {
        VLOG_INFO(kLogTarget, "[DYNAMIC DISCOVERY] Found connected validator: {} (stake: {})", key_prefix(id, 8), stake);
        additional.push_back(id);
      } else {
        VLOG_DEBUG(kLogTarget, "[DYNAMIC DISCOVERY] Peer {} has insufficient stake: {} < {}", key_prefix(id, 8), stake,
                   min_stake);
      }
    }
  } else {
    VLOG_INFO(kLogTarget, "[STATIC DISCOVERY] Dynamic validator discovery disabled, using bootstrap-only");
  }

  // 6. Merge.
  VLOG_INFO(kLogTarget, "[VALIDATOR DISCOVERY] Found {} additional connected validators with stake", additional.size());
  candidates.insert(candidates.end(), additional.begin(), additional.end());
  VLOG_INFO(kLogTarget, "[VALIDATOR DISCOVERY] Final validator count: {} (after merging and consistency checks)",
            candidates.size());

  // 7. One record per candidate.
  std::vector<ValidatorInfo> result;
  for (const auto& id : candidates) {
    const auto key = discovery_key(id);
    if (!key) continue;
    std::uint64_t stake = co_await discovery_stake(db, id);
    const auto shown = key_prefix(id, 12);
    if (auto canonical = vornic::genesis_stake(id); canonical && *canonical != stake) {
      VLOG_WARN(kLogTarget, "GENESIS-CANON: correcting validator {} stake {} -> {} during discovery refresh", shown, stake,
                *canonical);
      stake = *canonical;
      auto persisted = co_await discovery_persist_stake(db, id, stake);
      if (!persisted) {
        VLOG_WARN(kLogTarget, "GENESIS-CANON: Failed to persist corrected stake for {}: {}", shown, persisted.error());
      }
    }
    if (stake == 0) {
      if (auto seed = bootstrap_stakes.find(id); seed != bootstrap_stakes.end() && seed->second != 0) {
        stake = seed->second;
        VLOG_INFO(kLogTarget, "GENESIS-SEED: Seeding initial stake {} for {} (DB was 0)", stake, shown);
        auto persisted = co_await discovery_persist_stake(db, id, stake);
        if (!persisted) {
          VLOG_WARN(kLogTarget, "GENESIS-SEED: Failed to persist initial stake for {}: {}", shown, persisted.error());
        }
      }
    }
    if (stake != 0 && stake < consensus_min_stake()) {
      VLOG_WARN(kLogTarget, "[VALIDATOR DISCOVERY] {} has stake {} below consensus minimum {}; keeping as observer/non-voting",
                shown, stake, consensus_min_stake());
      stake = 0;
    }
    const bool allow_recent = util::flag_one_or_true_or_unset("ALLOW_RECENT_ACTIVITY_ONLINE");
    const bool in_quic = quic_set.contains(id);
    const bool in_recent = recent_set.contains(id);
    const bool online = id == node_id || in_quic || (allow_recent && in_recent);
    VLOG_DEBUG(kLogTarget,
               "[DISCOVERY CLASSIFY] validator={} online_quic={} recent={} allow_recent={} => is_online={} stake={}", shown,
               in_quic, in_recent, allow_recent, online, stake);
    if (stake != 0) {
      VLOG_INFO(kLogTarget, "[VALIDATOR DISCOVERY] Adding validator: {} (stake: {}, connected: {})", key_prefix(id, 8),
                stake, online);
    } else {
      VLOG_WARN(kLogTarget,
                "[VALIDATOR DISCOVERY] Including ZERO-stake validator candidate {} (online: {}) for potential "
                "auto-stake; set stake via /stake/set or enable AUTO_REMOTE_STAKE_ENABLED to promote.",
                shown, online);
    }
    ValidatorInfo record(*key, stake, online);
    if (online) record.last_seen = util::monotonic_now();
    result.push_back(std::move(record));
  }
  VLOG_INFO(kLogTarget, "[VALIDATOR DISCOVERY] Found {} network validators total", result.size());
  co_return result;
}

runtime::Task<std::vector<ValidatorInfo>> discover_validators(ValidatorSetManager& manager) {
  auto run = discover_validators(manager, manager.gossip, node::get_node_id());
  auto result = co_await std::move(run);
  co_return result;
}

}  // namespace velta::validator
