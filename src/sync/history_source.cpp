#include "sync/history_source.hpp"

#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "blockchain/block_hash.hpp"
#include "node/config.hpp"
#include "sync/peer_probes.hpp"
#include "sync/quic_sync.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "validator/endpoints.hpp"

namespace velta::sync {
namespace {

constexpr const char* kHistoryStatusPaths[] = {"/health", "/api/chain_info"};
constexpr const char* kServingStatusPaths[] = {"/health", "/slot", "/api/chain_info"};

std::uint64_t saturating_next(std::uint64_t slot) {
  return slot == std::numeric_limits<std::uint64_t>::max() ? slot : slot + 1;
}

std::optional<SlotHash> slot_hash_fields(const nlohmann::json& value, const char* slot_key, const char* hash_key) {
  if (!value.is_object()) return std::nullopt;
  auto slot = value.find(slot_key);
  auto hash = value.find(hash_key);
  if (slot == value.end() || hash == value.end()) return std::nullopt;
  if (!slot->is_number_unsigned() || !hash->is_string()) return std::nullopt;
  const auto slot_value = slot->get<std::uint64_t>();
  const auto& hash_text = hash->get_ref<const std::string&>();
  if (slot_value == 0 || hash_text.empty()) return std::nullopt;
  return SlotHash{slot_value, hash_text};
}

// The identities the node itself ties to `source`: the configured endpoint, the operator's
// entries of VELTA_SYNC_HTTP_EXTRA_PEERS and the peer registry's identity.
std::set<std::string> identities_tied_to(const node::NodeConfig& config, const std::string& source,
                                         const SyncRepairSources& sources) {
  std::set<std::string> tied;
  const auto endpoints = validator::staked_config_validator_endpoints(config);
  if (auto it = endpoints.find(source); it != endpoints.end()) tied.insert(it->second.first);
  if (auto extra = util::env_text("VELTA_SYNC_HTTP_EXTRA_PEERS")) {
    std::string_view rest = *extra;
    for (;;) {
      const auto comma = rest.find(',');
      if (auto entry = normalize_sync_peer_entry(rest.substr(0, comma)); entry && entry->node_id &&
                                                                          entry->address == source) {
        tied.insert(*entry->node_id);
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (sources.peer_identity_for_http_source) {
    if (auto id = sources.peer_identity_for_http_source(source)) tied.insert(*id);
  }
  return tied;
}

}  // namespace

std::string short_id(std::string_view text) {
  std::size_t scalars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (scalars == 8) return std::string(text.substr(0, i));
    ++scalars;
  }
  return std::string(text);
}

bool block_proves_hash(const blockchain::Block& block, std::string_view hash) {
  return !hash.empty() && block.hash == hash && blockchain::compute_block_hash(block) == hash;
}

std::uint64_t stake_for_identity(const std::optional<StakeMap>& map, const std::string& identity,
                                 const SyncRepairSources& sources) {
  if (map && !map->empty()) {
    if (auto it = map->find(identity); it != map->end()) return it->second;
  }
  return sources.stake_of_validator ? sources.stake_of_validator(identity) : 0;
}

std::optional<ValidatorResolution> configured_validator_for_source(const node::NodeConfig& config,
                                                                   const std::string& source,
                                                                   const std::optional<std::string>& hint,
                                                                   const SyncRepairSources& sources) {
  if (hint && sources.stake_of_validator) {
    if (const std::uint64_t stake = sources.stake_of_validator(*hint); stake != 0) return ValidatorResolution{*hint, stake};
  }
  const auto endpoints = validator::staked_config_validator_endpoints(config);
  if (auto it = endpoints.find(source); it != endpoints.end() && it->second.second != 0) {
    return ValidatorResolution{it->second.first, it->second.second};
  }
  return std::nullopt;
}

std::optional<SlotHash> finalized_checkpoint_from_status(const nlohmann::json& value) {
  return slot_hash_fields(value, "finalized_slot", "finalized_hash");
}

std::optional<SlotHash> tip_from_status(const nlohmann::json& value) {
  return slot_hash_fields(value, "last_block_slot", "latest_block_hash");
}

runtime::Task<std::optional<ValidatorResolution>> resolve_history_source_validator(
    std::shared_ptr<const node::NodeConfig> config, std::string source, std::optional<std::string> hint,
    std::optional<StakeMap> stake_map, SyncRepairSources sources) {
  if (auto configured = configured_validator_for_source(*config, source, hint, sources)) co_return configured;
  if (hint) {
    if (const std::uint64_t stake = stake_for_identity(stake_map, *hint, sources); stake != 0) {
      co_return ValidatorResolution{*hint, stake};
    }
  }
  if (sources.peer_identity_for_http_source) {
    if (auto id = sources.peer_identity_for_http_source(source)) {
      if (const std::uint64_t stake = stake_for_identity(stake_map, *id, sources); stake != 0) {
        co_return ValidatorResolution{*id, stake};
      }
    }
  }
  const std::set<std::string> tied = identities_tied_to(*config, source, sources);
  if (tied.empty()) co_return std::nullopt;
  for (const char* path : kHistoryStatusPaths) {
    auto reply = co_await curl_json_probe(source, path, kHistoryProbeTimeout);
    if (!reply) continue;
    auto identity = peer_node_id_from_json(*reply);
    if (!identity) continue;
    if (!tied.contains(*identity)) {
      VLOG_DEBUG(kSyncLogTarget, "[REORG QUORUM] History source {} names validator {} it is not known to serve", source,
                 short_id(*identity));
      continue;
    }
    const std::uint64_t stake = stake_for_identity(stake_map, *identity, sources);
    if (stake == 0) continue;
    VLOG_INFO(kSyncLogTarget, "🔎 [REORG QUORUM] Resolved HTTP history source {} to consensus validator {} (stake={})",
              source, short_id(*identity), stake);
    co_return ValidatorResolution{*identity, stake};
  }
  co_return std::nullopt;
}

runtime::Task<bool> verify_peer_checkpoint(std::string peer, QuorumCheckpoint checkpoint) {
  auto blocks = co_await fetch_blocks_with_fallback(peer, checkpoint.slot, saturating_next(checkpoint.slot));
  if (!blocks) {
    VLOG_DEBUG(kSyncLogTarget, "[REORG QUORUM] Could not verify checkpoint slot={} hash={} from {}: {}",
               checkpoint.slot, short_id(checkpoint.hash), peer, blocks.error());
    co_return false;
  }
  for (const auto& block : *blocks) {
    if (block.slot == checkpoint.slot && block_proves_hash(block, checkpoint.hash)) co_return true;
  }
  co_return false;
}

runtime::Task<bool> checkpoint_served_by_source(std::shared_ptr<const node::NodeConfig> config, std::string source,
                                                std::optional<std::string> hint,
                                                std::optional<QuorumCheckpoint> checkpoint, SyncRepairSources sources) {
  auto resolved = co_await resolve_history_source_validator(config, source, hint, std::nullopt, sources);
  if (resolved && checkpoint) {
    if (co_await verify_peer_checkpoint(source, *checkpoint)) co_return true;
    for (const char* path : kServingStatusPaths) {
      auto reply = co_await curl_json_probe(source, path, kHistoryProbeTimeout);
      if (!reply) continue;
      auto reported = finalized_checkpoint_from_status(*reply);
      if (reported && reported->slot == checkpoint->slot && reported->hash == checkpoint->hash) co_return true;
    }
    VLOG_WARN(kSyncLogTarget,
              "🛑 [REORG QUORUM] Refusing canonical rollback from {} because it does not serve quorum checkpoint slot={} "
              "hash={}",
              source, checkpoint->slot, short_id(checkpoint->hash));
    VLOG_DEBUG(kSyncLogTarget, "[REORG QUORUM] Source identity {} failed quorum checkpoint serving check",
               short_id(resolved->identity));
  }
  if (!checkpoint) co_return false;
  if (!co_await verify_peer_checkpoint(source, *checkpoint)) co_return false;
  VLOG_WARN(kSyncLogTarget,
            "🚚 [REORG QUORUM] Using {} as quorum checkpoint history carrier for slot={} hash={} (endpoint is not the "
            "quorum authority; checkpoint was stake-backed)",
            source, checkpoint->slot, short_id(checkpoint->hash));
  co_return true;
}

}  // namespace velta::sync
