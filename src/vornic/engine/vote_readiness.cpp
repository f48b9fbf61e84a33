#include "vornic/engine/vote_readiness.hpp"

#include <deque>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "blockchain/block_predicates.hpp"
#include "blockchain/state/canonical_walk.hpp"
#include "blockchain/state/chain_state.hpp"
#include "storage/database.hpp"
#include "storage/proposed_blocks.hpp"
#include "util/log.hpp"
#include "vornic/engine/follower_vote.hpp"
#include "vornic/engine/own_vote_services.hpp"
#include "vornic/engine/proposal_chain_pull.hpp"
#include "vornic/verified_blocks.hpp"

namespace velta::vornic {
namespace {

constexpr auto kLiveBodyChainLockTimeout = std::chrono::milliseconds(250);

bool readiness_exact_body(const blockchain::Block& block, const std::string& hash, std::uint64_t slot) {
  return block.slot == slot && block.hash == hash && blockchain::block_has_full_body(block);
}

// The parent text a proof records: parent_hash, else previous_hash.
std::string readiness_parent_text(const blockchain::Block& block) {
  return block.parent_hash.empty() ? block.previous_hash : block.parent_hash;
}

// The full-body copy of (hash, slot): the engine's proposals first, then PROPOSED_BLOCKS.
runtime::Task<std::optional<blockchain::Block>> readiness_candidate(VornicBft& engine, const std::string& hash,
                                                                     std::uint64_t slot) {
  {
    auto proposals = co_await engine.proposals.read();
    auto it = proposals->find(slot);
    if (it != proposals->end() && readiness_exact_body(it->second, hash, slot)) co_return it->second;
  }
  auto proposed = co_await runtime::read_lock_with_timeout(storage::PROPOSED_BLOCKS(), REVERIFY_PROPOSED_LOCK_TIMEOUT_MS);
  if (!proposed) co_return std::nullopt;
  auto it = (*proposed)->find(slot);
  if (it == (*proposed)->end()) co_return std::nullopt;
  for (const auto& block : it->second) {
    if (readiness_exact_body(block, hash, slot)) co_return block;
  }
  co_return std::nullopt;
}

// One walk of the local parent path from `start` through full local proposals: true when it
// reaches a zero marker, a canonical hash or an empty link within LIVE_PATH_WALK_LIMIT steps.
bool readiness_local_walk(const std::string& start, const std::unordered_map<std::string, blockchain::Block>& local,
                          const std::unordered_set<std::string>& canonical_set) {
  std::unordered_set<std::string> visited;
  std::string current = start;
  for (std::size_t step = 1;; ++step) {
    if (blockchain::is_null_parent_hash(current) || canonical_set.contains(current)) return true;
    if (!visited.insert(current).second) return false;
    auto it = local.find(current);
    if (it == local.end() || !blockchain::block_has_full_body(it->second)) return false;
    const blockchain::Block& found = it->second;
    std::string next = blockchain::is_null_parent_hash(found.previous_hash) ? found.parent_hash : found.previous_hash;
    if (step == LIVE_PATH_WALK_LIMIT) return false;
    if (next.empty()) return true;
    current = std::move(next);
  }
}

// The pull of a body that is missing (`header_only` false) or header-only: fetch it by hash
// from the extra HTTP peers and import it with its ancestors.
runtime::Task<bool> readiness_target_pull(VornicBft& engine, const std::string& hash, std::uint64_t slot,
                                          bool header_only) {
  auto miss = [&] {
    if (header_only) {
      VLOG_DEBUG(kEngineLogTarget, "[LIVE VOTE BODY] Slot {} hash {} is still header-only", slot, hash_prefix(hash, 8));
    } else {
      VLOG_DEBUG(kEngineLogTarget, "[LIVE VOTE BODY] Slot {} hash {} is not in local proposal memory yet", slot,
                 hash_prefix(hash, 8));
    }
  };
  if (immediate_http_body_fetch_disabled() || !live_vote_http_fetch_allowed(slot)) {
    miss();
    co_return false;
  }
  auto peers = sync_http_extra_peers();
  auto fetch = fetch_block_body_by_hash(peers, hash);
  std::optional<blockchain::Block> fetched = co_await std::move(fetch);
  if (!fetched) {
    miss();
    co_return false;
  }
  auto pull = import_proposal_chain(engine, std::move(*fetched), peers, LIVE_PULL_MAX_DEPTH);
  const ProposalChainImport pulled = co_await std::move(pull);
  if (pulled.imported == 0 || !pulled.connected) {
    miss();
    co_return false;
  }
  if (header_only) {
    VLOG_INFO(kEngineLogTarget,
              "[LIVE VOTE BODY] Upgraded certificate target slot {} hash {} from header to full body (imported={})", slot,
              hash_prefix(hash, 12), pulled.imported);
  } else {
    VLOG_INFO(kEngineLogTarget,
              "[LIVE VOTE BODY] Pulled missing certificate target slot {} hash {} (imported={}): now vote-ready", slot,
              hash_prefix(hash, 12), pulled.imported);
  }
  co_return true;
}

}  // namespace

runtime::Task<bool> pull_live_vote_body(VornicBft& engine, const std::string& hash, std::uint64_t slot) {
  if (hash.empty()) co_return false;
  auto finalized_on_canonical_chain_call = check_finalized_on_canonical_chain(engine, hash, slot);
  const bool canonical = co_await std::move(finalized_on_canonical_chain_call);
  if (canonical) co_return true;

  std::unordered_map<std::string, blockchain::Block> local;  // non-stub proposals by hash
  std::optional<blockchain::Block> body;
  {
    auto proposals = co_await engine.proposals.read();
    for (const auto& [proposal_slot, block] : *proposals) {
      if (!block.is_snapshot_stub) local.insert_or_assign(block.hash, block);
    }
    auto it = proposals->find(slot);
    if (it != proposals->end() && it->second.hash == hash && !it->second.is_snapshot_stub) body = it->second;
  }
  if (!body) {
    auto proposed = co_await runtime::read_lock_with_timeout(storage::PROPOSED_BLOCKS(), LIVE_BODY_PROPOSED_LOCK_TIMEOUT);
    if (!proposed) {
      VLOG_DEBUG(kEngineLogTarget, "[LIVE VOTE BODY] PROPOSED_BLOCKS lock timed out for slot {} hash {}", slot,
                 hash_prefix(hash, 8));
    } else {
      for (const auto& [proposed_slot, blocks] : **proposed) {
        for (const auto& block : blocks) {
          if (block.is_snapshot_stub) continue;
          local.insert_or_assign(block.hash, block);
          if (!body && proposed_slot == slot && block.hash == hash) body = block;
        }
      }
    }
  }

  if (!body || !blockchain::block_has_full_body(*body)) {
    auto pull = readiness_target_pull(engine, hash, slot, body.has_value());
    co_return co_await std::move(pull);
  }
  if (blockchain::is_null_parent_hash(body->previous_hash) || blockchain::is_null_parent_hash(body->parent_hash)) {
    co_return true;
  }

  std::deque<blockchain::Block> snapshot;
  if (auto state = blockchain::global_blockchain_state()) {
    auto guard = co_await runtime::read_lock_with_timeout(*state, kLiveBodyChainLockTimeout);
    if (guard) {
      snapshot = (*guard)->chain;
    } else {
      VLOG_DEBUG(kEngineLogTarget, "[LIVE VOTE BODY] blockchain read timed out while checking parent for slot {} hash {}",
                 slot, hash_prefix(hash, 8));
    }
  }
  std::unordered_set<std::string> canonical_set;
  for (const auto& block : snapshot) {
    if (!block.is_snapshot_stub) canonical_set.insert(block.hash);
  }
  if (engine.db) {
    const std::optional<std::uint64_t> bound = body->slot == 0 ? std::nullopt : std::optional(body->slot - 1);
    const std::vector<blockchain::Block> copy(snapshot.begin(), snapshot.end());
    auto walked = co_await blockchain::canonical_hash_set(bound, copy, engine.db, 0);
    canonical_set.merge(walked);
  }
  if (readiness_local_walk(body->previous_hash, local, canonical_set) ||
      readiness_local_walk(body->parent_hash, local, canonical_set)) {
    co_return true;
  }

  auto peers = sync_http_extra_peers();
  if (!immediate_http_body_fetch_disabled() && live_vote_http_fetch_allowed(slot) && !peers.empty()) {
    auto pull = import_proposal_chain(engine, *body, peers, LIVE_PULL_MAX_DEPTH);
    const ProposalChainImport pulled = co_await std::move(pull);
    if (pulled.imported > 0 && pulled.connected) {
      VLOG_INFO(kEngineLogTarget,
                "[LIVE VOTE BODY] Pulled parent-linked proposal chain for slot {} hash {} (imported={}): now vote-ready",
                slot, hash_prefix(hash, 12), pulled.imported);
      co_return true;
    }
    if (pulled.imported > 0) {
      VLOG_WARN(kEngineLogTarget,
                "[LIVE VOTE BODY] Imported {} proposal-chain block(s) for slot {} hash {} but parent path still did not "
                "connect to canonical",
                pulled.imported, slot, hash_prefix(hash, 12));
    }
  }
  VLOG_WARN(kEngineLogTarget,
            "[LIVE VOTE BODY] Refusing vote for slot {} hash {}: full proposal body is local but no full parent-linked "
            "proposal path reaches the local canonical chain",
            slot, hash_prefix(hash, 12));
  co_return false;
}

runtime::Task<bool> reverify_live_vote(VornicBft& engine, const std::string& hash, std::uint64_t slot) {
  auto pull_live_vote_body_call = pull_live_vote_body(engine, hash, slot);
  const bool body_path = co_await std::move(pull_live_vote_body_call);
  bool execution_proof = false;
  if (body_path) {
    auto chain_check_call = follower_vote_chain_check(hash, slot);
    execution_proof = co_await std::move(chain_check_call);
    if (execution_proof) co_return true;

    auto readiness_candidate_call = readiness_candidate(engine, hash, slot);
    auto candidate = co_await std::move(readiness_candidate_call);
    auto verify = live_vote_verifier();
    if (candidate && verify && engine.db && blockchain::global_blockchain_state()) {
      auto verification = verify(*candidate);
      auto verified = co_await std::move(verification);
      if (verified) {
        record_vote_execution_proof(candidate->slot, candidate->hash, readiness_parent_text(*candidate));
        VLOG_DEBUG(kEngineLogTarget,
                  "[LIVE VOTE REVERIFY] Proposal slot {} hash {} became vote-ready after its parent path materialized",
                  slot, hash_prefix(hash, 12));
        auto chain_check_call2 = follower_vote_chain_check(hash, slot);
        execution_proof = co_await std::move(chain_check_call2);
      } else {
        VLOG_DEBUG(kEngineLogTarget,
                   "[LIVE VOTE REVERIFY] Proposal slot {} hash {} is still not deterministically executable: {}", slot,
                   hash_prefix(hash, 12), verified.error());
      }
    }
  }
  if (body_path && execution_proof) co_return true;
  VLOG_WARN(kEngineLogTarget,
            "[LIVE VOTE MATERIALIZATION] Refusing vote for slot {} hash {} until the exact body has passed deterministic "
            "execution and its parent-linked canonical path is local (body_path={}, execution_proof={})",
            slot, hash_prefix(hash, 12), body_path, execution_proof);
  co_return false;
}

}  // namespace velta::vornic
