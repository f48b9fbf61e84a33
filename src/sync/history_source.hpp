#pragma once
// History sources: which staked validator stands behind a sync peer's HTTP address, and
// whether that peer may carry a rollback to a quorum checkpoint. Nothing here writes state or
// fails: an unreachable or unresolved source simply does not count.
//
// A source resolves to a validator (first nonzero stake wins): its identity hint when that
// validator is staked; a configured validator endpoint equal to the address; the hint in the
// caller's stake map; the peer registry's identity for the address; last, the identity the
// source names in its own /health or /api/chain_info reply, counted only when the node
// already ties that identity to the address (configured endpoint, operator entry of
// VELTA_SYNC_HTTP_EXTRA_PEERS, or the peer registry): a bare claim proves nothing.
//
// A served block proves a hash only when its recomputed block hash is that hash.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "blockchain/block.hpp"
#include "runtime/task.hpp"
#include "sync/repair_sources.hpp"

namespace velta::node {
struct NodeConfig;
}

namespace velta::sync {

inline constexpr auto kHistoryProbeTimeout = std::chrono::seconds(3);

struct ValidatorResolution {
  std::string identity;
  std::uint64_t stake = 0;  // never 0
  bool operator==(const ValidatorResolution&) const = default;
};

// The first 8 Unicode scalar values of `text` (the whole text when shorter).
std::string short_id(std::string_view text);

// `block` has this hash and its recomputed hash agrees.
bool block_proves_hash(const blockchain::Block& block, std::string_view hash);

// An exact key of a non-empty map gives its value (0 included); otherwise the validator's
// stored stake.
std::uint64_t stake_for_identity(const std::optional<StakeMap>& map, const std::string& identity,
                                 const SyncRepairSources& sources);

// A staked hint, else the configured validator endpoint equal to `source`.
std::optional<ValidatorResolution> configured_validator_for_source(const node::NodeConfig& config,
                                                                   const std::string& source,
                                                                   const std::optional<std::string>& hint,
                                                                   const SyncRepairSources& sources);

// (finalized_slot, finalized_hash) of a status object: a nonzero unsigned integer and a
// non-empty string; tip_from_status reads last_block_slot and latest_block_hash alike.
std::optional<SlotHash> finalized_checkpoint_from_status(const nlohmann::json& value);
std::optional<SlotHash> tip_from_status(const nlohmann::json& value);

runtime::Task<std::optional<ValidatorResolution>> resolve_history_source_validator(
    std::shared_ptr<const node::NodeConfig> config, std::string source, std::optional<std::string> hint,
    std::optional<StakeMap> stake_map, SyncRepairSources sources);

// Whether `source` may carry the rollback to `checkpoint`: a resolved validator that serves
// the checkpoint block or reports it as finalized, or any source that serves the block (the
// carrier path). False without a checkpoint.
runtime::Task<bool> checkpoint_served_by_source(std::shared_ptr<const node::NodeConfig> config, std::string source,
                                                std::optional<std::string> hint,
                                                std::optional<QuorumCheckpoint> checkpoint, SyncRepairSources sources);

// The peer serves a block at the checkpoint's slot that proves the checkpoint's hash.
runtime::Task<bool> verify_peer_checkpoint(std::string peer, QuorumCheckpoint checkpoint);

}  // namespace velta::sync
