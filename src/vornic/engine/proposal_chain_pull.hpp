#pragma once
// Pulling a missing block and its unknown ancestors from the operator's extra HTTP peers, and
// the gossip request for a block by hash. Callers that already hold the BFT lock pass the
// engine they hold: nothing here takes that lock again.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "blockchain/block.hpp"
#include "runtime/task.hpp"
#include "vornic/engine/bft_engine.hpp"

namespace velta::vornic {

struct ProposalChainImport {
  std::size_t imported = 0;
  bool connected = false;
};

// VELTA_SYNC_HTTP_EXTRA_PEERS split at commas, empty entries dropped (unset: none); the fetch
// normalises each address.
std::vector<std::string> sync_http_extra_peers();

// STAND-IN: no HTTP body pull exists yet; finds nothing.
runtime::Task<std::optional<blockchain::Block>> fetch_block_body_by_hash(std::vector<std::string> peers,
                                                                        std::string hash);
// STAND-IN: imports nothing yet.
runtime::Task<ProposalChainImport> import_proposal_chain(VornicBft& engine, blockchain::Block block,
                                                         std::vector<std::string> peers, std::size_t max_depth);
// Asks gossip peers for the block; nothing without a gossip network (STAND-IN: no gossip send
// exists yet, so nothing is asked).
void request_block_via_gossip(VornicBft& engine, const std::string& hash);

}  // namespace velta::vornic
