#pragma once
// What the fork-repair pieces (history-source checks, checkpoint evidence, the reorg quorum
// proof, the repair gates, finality adoption and the common-ancestor search) read beyond
// their arguments and the peers they ask: stakes, the peer registry, the BFT engine, the slot
// clock and the stores. process() gives the node's; tests fill their own.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "blockchain/block.hpp"
#include "runtime/task.hpp"

namespace velta::node {
struct NodeConfig;
}

namespace velta::sync {

// The loaded node configuration (the built-in default before one is loaded), not owned.
std::shared_ptr<const node::NodeConfig> process_node_config();

// Validator identity (base58 public key) -> stake in tessel.
using StakeMap = std::map<std::string, std::uint64_t>;

// A stake-backed finalized checkpoint that authorises destructive repair.
struct QuorumCheckpoint {
  std::string hash;
  std::uint64_t slot = 0;
  std::uint64_t stake = 0;
  std::uint64_t total = 0;
  bool historical = false;  // proven from a shared historical ancestor
  bool operator==(const QuorumCheckpoint&) const = default;
};

// A slot and the hash at it.
struct SlotHash {
  std::uint64_t slot = 0;
  std::string hash;
  bool operator==(const SlotHash&) const = default;
  auto operator<=>(const SlotHash&) const = default;
};

// Signed YES stake for one block in the engine's vote pool and the pool's total stake.
struct VotePoolEvidence {
  std::uint64_t signed_stake = 0;
  std::uint64_t vote_total = 0;
  bool operator==(const VotePoolEvidence&) const = default;
};

struct SyncRepairSources {
  // A validator's stored stake (0 below the minimum validator stake).
  std::function<std::uint64_t(std::string_view identity)> stake_of_validator;
  // The minimum validator stake.
  std::function<std::uint64_t()> min_validator_stake;
  // The peer registry's (handshake) identity of the peer serving this HTTP address.
  std::function<std::optional<std::string>(const std::string& address)> peer_identity_for_http_source;
  // This node's identity.
  std::function<std::string()> own_node_id;
  // The slot clock's current slot; nothing without a slot manager.
  std::function<std::optional<std::uint64_t>()> wall_slot;
  // Whether a BFT engine is registered.
  std::function<bool()> engine_present;
  // The engine's finalized slot and its finalized hash (empty when it records none) under
  // its read lock; nothing without an engine.
  std::function<runtime::Task<std::optional<SlotHash>>()> engine_finalized;
  // The vote-pool evidence of each key, read under one hold of the engine's read lock and
  // released before returning; nothing without an engine.
  std::function<runtime::Task<std::optional<std::vector<VotePoolEvidence>>>(std::vector<SlotHash>)> vote_pool_evidence;
  // advance_bft_finalized_slot under the engine's read lock (caller-claimed quorum false);
  // nothing without an engine.
  std::function<runtime::Task<std::optional<bool>>(std::uint64_t slot, std::string hash)> advance_finalized;
  // The main database's block by hash (through the miss cache); nothing when the database is
  // not open or holds no such block.
  std::function<runtime::Task<std::optional<blockchain::Block>>(std::string hash)> database_block_by_hash;
  // The ledger's block at an index; nothing when it cannot be read.
  std::function<runtime::Task<std::optional<blockchain::Block>>(std::uint64_t index)> ledger_block_at_index;

  static SyncRepairSources process();
};

}  // namespace velta::sync
