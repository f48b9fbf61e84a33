#pragma once
// The tower's life across restarts and checkpoint resets: its three stored copies (meta_cf
// vornic_tower_state_v1, the one-shot vornic_tower_recovery_state_v1 and the tower file), the
// start-up load, the reset onto an authenticated checkpoint and the fast-forward of a stale,
// empty tower to the durable finalized point. The tower lock is never held across a write.
#include <cstdint>
#include <string>

#include "runtime/task.hpp"
#include "util/result.hpp"
#include "vornic/engine/bft_engine.hpp"

namespace velta::node {
struct NodeConfig;
}

namespace velta::vornic {

inline constexpr auto PROPOSED_BLOCKS_PRUNE_TIMEOUT = std::chrono::milliseconds(500);

// "{data_dir}/tower.bin": the configured data_dir, else "./data/validator_{node_id}" ("default"
// without a node id).
std::string tower_snapshot_path(const node::NodeConfig& config);
// The same for the loaded configuration (the built-in default before one is loaded).
std::string tower_snapshot_path();

// The start-up load: the recovery key wins outright; otherwise the file and the normal key
// compete by root slot, then last vote slot, the database winning ties. Nothing stored leaves
// the tower as it is. Errors: "read tower snapshot {}: {}", "decode tower snapshot {}: {}",
// the database's read error, "decode durable recovery tower state: {}", "decode durable
// RocksDB tower state: {}".
runtime::Task<Status> decode_tower_snapshot(VornicBft& engine, std::string path);

// Re-roots the tower at the checkpoint, stores it under both meta_cf keys (one durable batch)
// and in the tower file (replaced atomically), then prunes votes, proposals, deferred slots,
// PROPOSED_BLOCKS and the verified-block registry above the slot. Errors: "decode checkpoint
// hash: {}", "checkpoint hash must be 32 bytes", the re-root refusal, "serialize recovered
// tower state: {}", "Missing CF '{}'", "DB durable tower recovery write error: {}", "create
// recovered tower directory {}: {}", "persist recovered tower {}: {}".
runtime::Task<Status> reset_to_checkpoint(VornicBft& engine, const std::string& hash_hex, std::uint64_t slot,
                                          std::string tower_path);
runtime::Task<Status> reset_to_checkpoint(VornicBft& engine, const std::string& hash_hex, std::uint64_t slot);

// Fast-forwards an empty tower whose root is below the engine's finalized slot to that slot
// when its hash is recorded and canonical. Takes the tower lock itself: callers must not hold
// it.
runtime::Task<void> sync_tower_root(VornicBft& engine);

}  // namespace velta::vornic
