#pragma once
// A ghost: a block with a stake quorum in vote_pool that this node holds nowhere. A finalization
// pass asks peers for it, stays quiet while the node is far behind, and once finalization has
// been stuck for ten passes escalates: a forced advance in recovery mode, otherwise a request
// to fast-forward to a quorum-backed snapshot.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "blockchain/block.hpp"
#include "runtime/task.hpp"
#include "vornic/engine/bft_engine.hpp"
#include "vornic/engine/proposal_chain_pull.hpp"

namespace velta::vornic {

inline constexpr std::uint64_t GHOST_FAR_BEHIND_SLOTS = 1'000;
inline constexpr std::uint64_t GHOST_HTTP_REPAIR_SPACING_MS = 1'500;
inline constexpr std::size_t GHOST_IMPORT_MAX_DEPTH = 128;

// What ghost handling reaches; empty members use the process's own.
struct GhostRepairServices {
  std::function<bool()> recovery_mode;
  std::function<runtime::Task<std::optional<blockchain::Block>>(std::vector<std::string>, std::string)> fetch_body;
  std::function<runtime::Task<ProposalChainImport>(VornicBft&, blockchain::Block, std::vector<std::string>,
                                                   std::size_t)>
      import_chain;
  std::function<void(VornicBft&, const std::string&)> request_via_gossip;
  std::function<runtime::Task<bool>(VornicBft&, std::uint64_t, const std::string&, bool)> advance;
};

// Wall-clock milliseconds of the last HTTP repair attempt (0: none yet), process-wide.
std::atomic<std::uint64_t>& last_ghost_http_repair_ms();

// The slot of the chain's last block when its read lock is free right now; 0 otherwise.
std::uint64_t ghost_local_tip_slot();

// Ghost handling of (slot, target_hash) with the quorum's best stake and the total; the slot
// always ends after it. `stuck` comes from the pass; the stuck-round counter is reset here.
runtime::Task<void> handle_ghost_block(VornicBft& engine, std::uint64_t slot, const std::string& target_hash,
                                       std::uint64_t best_stake, std::uint64_t total, std::uint64_t current_slot,
                                       bool stuck, const GhostRepairServices& services = {});

}  // namespace velta::vornic
