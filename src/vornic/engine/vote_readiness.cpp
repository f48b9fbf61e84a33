#include "vornic/engine/vote_readiness.hpp"

#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "blockchain/block_predicates.hpp"
#include "blockchain/state/chain_state.hpp"
#include "storage/database.hpp"
#include "storage/proposed_blocks.hpp"
#include "util/log.hpp"
#include "vornic/engine/follower_vote.hpp"
#include "vornic/engine/own_vote_services.hpp"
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

}  // namespace

runtime::Task<bool> pull_live_vote_body(VornicBft& engine, const std::string& hash, std::uint64_t slot) {
  if (hash.empty()) co_return false;
  auto finalized_on_canonical_chain_call = check_finalized_on_canonical_chain(engine, hash, slot);
  const bool canonical = co_await std::move(finalized_on_canonical_chain_call);
  if (canonical) co_return true;

  std::unordered_map<std::string, std::string> parents;  // full bodies held locally: hash -> parent
  std::optional<std::string> start;
  auto note = [&](const blockchain::Block& block) {
    if (!blockchain::block_has_full_body(block)) return;
    auto parent = blockchain::block_parent_link(block);
    if (readiness_exact_body(block, hash, slot) && !start) start = parent.value_or("");
    if (parent) parents.try_emplace(block.hash, *parent);
  };
  {
    auto proposals = co_await engine.proposals.read();
    for (const auto& [proposal_slot, block] : *proposals) note(block);
  }
  {
    auto proposed = co_await runtime::read_lock_with_timeout(storage::PROPOSED_BLOCKS(), REVERIFY_PROPOSED_LOCK_TIMEOUT_MS);
    if (proposed) {
      for (const auto& [proposed_slot, blocks] : **proposed) {
        for (const auto& block : blocks) note(block);
      }
    }
  }
  if (!start || start->empty()) co_return false;

  auto state = blockchain::global_blockchain_state();
  if (!state) co_return false;
  std::unordered_set<std::string> chain_hashes;
  {
    auto guard = co_await runtime::read_lock_with_timeout(*state, kLiveBodyChainLockTimeout);
    if (!guard) co_return false;
    for (const auto& block : (*guard)->chain) {
      if (!block.is_snapshot_stub) chain_hashes.insert(block.hash);
    }
  }
  std::string cursor = *start;
  for (std::size_t step = 0; step < LIVE_BODY_MAX_PARENT_STEPS; ++step) {
    if (chain_hashes.contains(cursor)) co_return true;
    auto it = parents.find(cursor);
    if (it == parents.end()) co_return false;
    cursor = it->second;
  }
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
