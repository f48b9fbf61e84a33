#pragma once
// Pulling a missing block and its unknown ancestors from the operator's extra HTTP peers, and
// the gossip request for a block by hash. Callers that already hold the BFT lock pass the
// engine they hold: nothing here takes that lock again.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "blockchain/block.hpp"
#include "runtime/task.hpp"
#include "vornic/engine/bft_engine.hpp"

namespace velta::vornic {

inline constexpr std::size_t LIVE_PULL_MAX_DEPTH = 128;
inline constexpr auto CHAIN_PULL_LOCK_TIMEOUT = std::chrono::milliseconds(250);
inline constexpr auto BODY_FETCH_CLAIM_WINDOW = std::chrono::seconds(5);
inline constexpr auto LIVE_VOTE_SKIP_LOG_WINDOW = std::chrono::seconds(5);

struct ProposalChainImport {
  std::size_t imported = 0;
  bool connected = false;
};

// VELTA_SYNC_HTTP_EXTRA_PEERS split at commas, each entry trimmed, empty ones dropped (unset:
// none); the fetch normalises each address.
std::vector<std::string> sync_http_extra_peers();

// VELTA_DISABLE_IMMEDIATE_HTTP_BODY_FETCH is exactly "1", "true" or "TRUE".
bool immediate_http_body_fetch_disabled();

// May the vote path pull a body over HTTP for `slot` now? Not while the node is more than
// VELTA_LIVE_VOTE_HTTP_MAX_BLOCKS_BEHIND (64) blocks behind, or `slot` lies more than
// VELTA_LIVE_VOTE_HTTP_MAX_SLOT_LAG (128) slots ahead of the local tip slot (no limit while
// that is 0). A refusal logs a warning at most once per 5 s.
bool live_vote_http_fetch_allowed(std::uint64_t slot);

// True when no fetch of `hash` was claimed in the last 5 s, and records this claim; false
// while a younger claim stands. Older claims are dropped on every call.
bool claim_body_fetch(const std::string& hash);

// The first full-body block with exactly `hash` from the peers, asked one after the other
// (sync::fetch_block_by_hash); none when no peer has one (an empty list asks nobody).
runtime::Task<std::optional<blockchain::Block>> fetch_block_body_by_hash(std::vector<std::string> peers,
                                                                        std::string hash);
inline runtime::Task<std::optional<blockchain::Block>> pull_body_by_hash(std::vector<std::string> peers,
                                                                         std::string hash) {
  return fetch_block_body_by_hash(std::move(peers), std::move(hash));
}

// From `block` back along its parent links, pulls up to `max_depth` ancestors the node does not
// hold (a full body in the in-memory chain, else a hash of the canonical walk over the
// engine's database), then imports the pulled blocks and `block`, oldest first, without vote
// decisions. Each is verified first when a body verifier, the engine's database and the chain
// state are all present; a verified one is recorded in the verified-block registry, a failed
// one is imported all the same. `connected`: the walk reached a held block. A null engine
// imports nothing.
runtime::Task<ProposalChainImport> import_proposal_chain(VornicBft* engine, blockchain::Block block,
                                                         std::vector<std::string> peers, std::size_t max_depth);
// The same over the engine's handle: its BFT read lock is taken around each import only, never
// across a request (a detached task that does not hold the lock already).
runtime::Task<ProposalChainImport> import_proposal_chain(EngineHandle engine, blockchain::Block block,
                                                         std::vector<std::string> peers, std::size_t max_depth);
inline runtime::Task<ProposalChainImport> import_proposal_chain(VornicBft& engine, blockchain::Block block,
                                                                std::vector<std::string> peers,
                                                                std::size_t max_depth) {
  return import_proposal_chain(&engine, std::move(block), std::move(peers), max_depth);
}
inline runtime::Task<ProposalChainImport> pull_proposal_chain(VornicBft& engine, blockchain::Block block,
                                                              std::vector<std::string> peers, std::size_t max_depth) {
  return import_proposal_chain(&engine, std::move(block), std::move(peers), max_depth);
}

// Asks gossip peers for the full block in a task of the engine's group, through the node's
// one BlockRequest sender (blockchain::set_block_request_sender); nothing without a sender.
void request_block_via_gossip(VornicBft& engine, const std::string& hash);

}  // namespace velta::vornic
