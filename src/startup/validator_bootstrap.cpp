#include "startup/validator_bootstrap.hpp"

#include <algorithm>
#include <set>

#include "crypto/ed25519.hpp"
#include "network/bootstrap_discovery.hpp"
#include "network/network_startup_tasks.hpp"
#include "network/peer_manager.hpp"
#include "network/socket_addr.hpp"
#include "node/config_loader.hpp"
#include "node/node_identity.hpp"
#include "runtime/task_group.hpp"
#include "startup/startup_context.hpp"
#include "util/base58.hpp"
#include "util/log.hpp"
#include "validator/directory.hpp"
#include "validator/refresh.hpp"
#include "validator/self_heal.hpp"
#include "vornic/validator_directory.hpp"

namespace velta::startup {

namespace {

constexpr std::string_view kBootstrapTarget = "velta_blockchain";

std::string_view bootstrap_prefix(std::string_view text, std::size_t n) { return text.substr(0, std::min(n, text.size())); }

}  // namespace

StaticValidatorList static_validator_list(const node::NodeConfig& config) {
  StaticValidatorList list;
  if (config.bootstrap_validators) {
    for (const auto& v : *config.bootstrap_validators) list.emplace_back(v.pubkey, v.stake);
  }
  if (config.validator_discovery) {
    for (const auto& v : config.validator_discovery->bootstrap_validators) list.emplace_back(v.id, v.stake);
  }
  return list;
}

bool load_signing_keypair(const std::string& node_id, const std::function<void()>& load_genesis,
                          const std::function<void()>& load_validator) {
  if (node_id == "genesis") {
    VLOG_INFO(kBootstrapTarget, "\U0001F510 Loading static genesis keypair...");
    if (load_genesis) load_genesis();
    return true;
  }
  VLOG_INFO(kBootstrapTarget, "\uFFFD Using global validator keypair for node: {}", node_id);
  if (load_validator) load_validator();
  return false;
}

void register_bootstrap_validators(const node::NodeConfig& config, const std::string& node_id,
                                   network::PeerManager& peers) {
  if (!config.validator_discovery) return;
  const auto& entries = config.validator_discovery->bootstrap_validators;
  VLOG_INFO(kBootstrapTarget,
            "[DYNAMIC DISCOVERY] Registering {} bootstrap validators (pubkey-only, addresses discovered via gossip)",
            entries.size());
  for (const auto& entry : entries) {
    if (entry.id == node_id) continue;
    std::optional<network::SocketAddr> quic;
    std::optional<network::SocketAddr> gossip;
    if (entry.endpoint) {
      auto parsed = network::parse_socket_addr(*entry.endpoint);
      if (!parsed) {
        VLOG_WARN(kBootstrapTarget, "\u26A0\uFE0F [BOOTSTRAP VALIDATOR] Ignoring invalid endpoint {} for {}: {}",
                  *entry.endpoint, bootstrap_prefix(entry.id, 8), parsed.error());
      } else {
        const std::string ip = parsed->ip.to_string();
        auto node = std::find_if(config.bootstrap_nodes.begin(), config.bootstrap_nodes.end(),
                                 [&](const node::BootstrapNode& b) { return b.ip == ip && b.quic == parsed->port; });
        if (node != config.bootstrap_nodes.end()) {
          quic = *parsed;
          gossip = network::SocketAddr{parsed->ip, node->udp};
        }
      }
    }
    const auto now = peers.now();
    bool created = false;
    peers.peers().upsert(
        entry.id,
        [&] {
          created = true;
          return network::PeerInfo(entry.id, now);
        },
        [&](network::PeerInfo& record) {
          if (!created) return;
          VLOG_INFO(kBootstrapTarget, "   Registered validator {} (endpoint={})", bootstrap_prefix(entry.id, 8),
                    network::debug_optional(quic));
          if (quic) record.update_quic_state(*quic, nullptr, now);
          if (gossip) record.update_gossip_state(*gossip, now);
        });
  }
}

StaticMergeCounts merge_static_validators(std::vector<genesis::ValidatorInfo>& validators,
                                          const StaticValidatorList& list, const std::string& node_id,
                                          const std::function<std::optional<std::uint64_t>(std::string_view)>& genesis_stake) {
  StaticMergeCounts counts;
  std::set<std::string> handled;
  for (const auto& [text, configured] : list) {
    if (!handled.insert(text).second) continue;
    const bool self = text == node_id;
    const std::uint64_t stake = genesis_stake ? genesis_stake(text).value_or(configured) : configured;
    const auto shown = bootstrap_prefix(text, 12);
    auto decoded = util::base58_decode(text);
    if (!decoded) {
      VLOG_WARN(kBootstrapTarget, "[Validator Cache] Failed to decode bootstrap validator {}: {}", shown, decoded.error());
      ++counts.skipped;
      continue;
    }
    if (decoded->size() != 32) {
      VLOG_WARN(kBootstrapTarget, "[Validator Cache] Bootstrap validator {} has {}-byte key (expected 32)", shown,
                decoded->size());
      ++counts.skipped;
      continue;
    }
    if (!crypto::ed25519_is_valid_point(*decoded)) {
      VLOG_WARN(kBootstrapTarget, "[Validator Cache] Failed to parse bootstrap validator {}: {}", shown,
                "not a valid Ed25519 point");
      ++counts.skipped;
      continue;
    }
    std::array<std::uint8_t, 32> key{};
    std::copy(decoded->begin(), decoded->end(), key.begin());
    auto it = std::find_if(validators.begin(), validators.end(),
                           [&](const genesis::ValidatorInfo& v) { return v.public_key == key; });
    if (it == validators.end()) {
      validators.emplace_back(key, stake, self, true);
      ++counts.added;
      continue;
    }
    if (it->stake != stake) {
      it->stake = stake;
      ++counts.updated;
    }
    if (self && !it->is_online) {
      it->is_online = true;
      ++counts.updated;
    }
  }
  if (counts.added != 0 || counts.updated != 0) validator::sort_and_dedupe(validators);
  return counts;
}

void log_static_merge(const StaticMergeCounts& counts, std::uint64_t total_stake) {
  if (counts.added != 0 || counts.updated != 0) {
    VLOG_INFO(kBootstrapTarget,
              "[Validator Cache] Merged static validators from config (added={}, updated={}, total_stake={})",
              counts.added, counts.updated, total_stake);
  } else if (counts.skipped == 0) {
    VLOG_DEBUG(kBootstrapTarget, "[Validator Cache] Static validator merge made no changes");
  }
}

void log_bft_validator_listing(const std::vector<genesis::ValidatorInfo>& validators) {
  VLOG_INFO(kBootstrapTarget, "[BFT SYNC] After validator set refresh: {} validators registered for BFT consensus",
            validators.size());
  for (std::size_t i = 0; i < validators.size(); ++i) {
    VLOG_INFO(kBootstrapTarget, "   [{}] Validator: {} (stake: {}, online: {})", i,
              util::base58_encode(validators[i].public_key), validators[i].stake, validators[i].is_online);
  }
}

void discover_and_connect_bootstrap_peers(network::PeerManager& peers,
                                          const std::function<void(std::string)>& spawn_connect) {
  if (auto discovered = network::discover_bootstrap_peers(peers); !discovered) {
    VLOG_WARN(kBootstrapTarget, "[PEER_DISCOVERY] discover_peers failed: {}", discovered.error());
    return;
  }
  VLOG_INFO(kBootstrapTarget, "[PEER_DISCOVERY] Bootstrap peers registered (peer_manager populated)");
  std::vector<std::string> keys;
  peers.peers().for_each([&](const std::string& id, const network::PeerInfo&) { keys.push_back(id); });
  VLOG_INFO(kBootstrapTarget, "[BOOTSTRAP CONNECT] Connecting to {} bootstrap peers...", keys.size());
  for (auto& key : keys) {
    if (spawn_connect) spawn_connect(std::move(key));
  }
}

runtime::Task<void> run_validator_bootstrap_stages(StartupContext& ctx, runtime::TaskGroup& services) {
  // Stage 33.
  if (util::log::enabled(util::log::Level::info, kBootstrapTarget)) {
    std::uint64_t slot = 0;
    {
      auto guard = co_await ctx.chain_state->read();
      slot = guard->current_slot;
    }
    VLOG_INFO(kBootstrapTarget, "Genesis in-memory state created, slot={}", slot);
  }
  load_signing_keypair(ctx.node_id, [] { (void)node::load_genesis_keypair(); },
                       [] { (void)node::get_my_node_keypair(); });
  VLOG_INFO(kBootstrapTarget, "Loaded static genesis keypair with sanity check.");
  VLOG_INFO(kBootstrapTarget, "Warming up the in-memory accounts map with the genesis accounts");
  (void)node::get_cached_config();
  VLOG_INFO(kBootstrapTarget, "\u26A1 [Genesis Stake] Using static genesis validators \u2014 no self-stake at startup");
  VLOG_INFO(kBootstrapTarget, "\u26A1 [Validator Registration] SKIPPED \u2014 validators added via gossip/handshake only");
  validator::warn_if_auto_stake_enabled();

  // Stage 34: the discovery validators, then the validator cache of a fresh chain.
  const node::NodeConfig& config = *ctx.config_shared;
  VLOG_INFO(kBootstrapTarget, "[Bootstrap Validators] Registering bootstrap validators from config...");
  const StaticValidatorList list = static_validator_list(config);
  if (ctx.peer_manager) register_bootstrap_validators(config, ctx.node_id, *ctx.peer_manager);
  if (!list.empty()) {
    VLOG_INFO(kBootstrapTarget, "[Bootstrap Validators] Found {} bootstrap validators in config (for discovery only)",
              list.size());
    VLOG_INFO(kBootstrapTarget, "   Validators will be discovered via gossip/handshake, not auto-registered");
  } else {
    VLOG_WARN(kBootstrapTarget, "[Bootstrap Validators] No bootstrap validators found in config");
  }
  VLOG_INFO(kBootstrapTarget, "[Validator Cache] Bootstrap validator list loaded for discovery ({} entries)", list.size());
  VLOG_INFO(kBootstrapTarget, "   Validators will be added to cache when they connect via gossip/handshake");
  if (!ctx.fresh_init) {
    if (!list.empty()) {
      VLOG_INFO(kBootstrapTarget, "[Validator Cache] Existing chain: skipped static stake merge and preserved DB state");
    }
  } else if (!list.empty()) {
    StaticMergeCounts counts;
    std::uint64_t total = 0;
    {
      auto guard = co_await ctx.chain_state->write();
      auto current = guard->leader_view->snapshot();
      std::vector<genesis::ValidatorInfo> validators = current->validators;
      counts = merge_static_validators(validators, list, ctx.node_id,
                                       [](std::string_view id) { return vornic::genesis_stake(id); });
      if (counts.added != 0 || counts.updated != 0) {
        total = validator::total_eligible_stake(validators);
        validator::publish_directory_snapshot(genesis::ValidatorSet{validators, total, 0});
        guard->leader_view->replace(blockchain::ValidatorList{std::move(validators), total});
      }
    }
    log_static_merge(counts, total);
  }

  // Stage 35: bootstrap peers, their connect tasks and the BFT listing.
  VLOG_INFO(kBootstrapTarget, "[BOOTSTRAP BROADCAST] Broadcasting {} validators immediately...", list.size());
  if (ctx.peer_manager) {
    auto peers = ctx.peer_manager;
    discover_and_connect_bootstrap_peers(*peers, [&services, peers](std::string key) {
      if (!services.try_spawn(network::bootstrap_connect_task(peers, peers->hooks().storage, std::move(key)))) {
        VLOG_ERROR(kBootstrapTarget, "Bootstrap connect task could not be started");
      }
    });
  }
  std::shared_ptr<const blockchain::ValidatorList> listed;
  {
    auto guard = co_await ctx.chain_state->read();
    listed = guard->leader_view->snapshot();
  }
  log_bft_validator_listing(listed->validators);
}

}  // namespace velta::startup
