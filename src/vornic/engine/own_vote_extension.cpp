#include "vornic/engine/own_vote_extension.hpp"

#include <algorithm>
#include <vector>

#include "blockchain/block_predicates.hpp"
#include "blockchain/state/chain_state.hpp"
#include "runtime/timer.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "vornic/engine/own_vote_commit.hpp"
#include "vornic/engine/self_vote_persistence.hpp"
#include "vornic/engine/vote_ancestry.hpp"

namespace velta::vornic {
namespace {

struct ExtensionCandidate {
  std::uint64_t slot = 0;
  std::string hash;
  std::string parent;
};

std::optional<Hash32> extension_hash32(const std::string& text) {
  Hash32 out{};
  if (text.size() != 64 || !util::hex_decode_into(text, out)) return std::nullopt;
  return out;
}

enum class PooledOwnVote { none, same_block, other_block };

PooledOwnVote extension_pooled_own_vote(const VornicBft& engine, const VotePool& pool, std::uint64_t slot,
                                        const Hash32& hash) {
  auto it = pool.find(slot);
  if (it == pool.end()) return PooledOwnVote::none;
  PooledOwnVote found = PooledOwnVote::none;
  for (const auto& v : it->second) {
    if (!is_own_vote(engine, v)) continue;
    if (v.block_hash != hash) return PooledOwnVote::other_block;
    found = PooledOwnVote::same_block;
  }
  return found;
}

runtime::Task<void> extension_send(const VoteBroadcast& broadcast, SignedVote vote) {
  if (!broadcast) co_return;
  auto send = broadcast(std::move(vote));
  auto bounded = runtime::with_timeout(std::move(send), VOTE_EXTENSION_BROADCAST_LIMIT);
  auto outcome = co_await std::move(bounded);
  (void)outcome;
}

}  // namespace

runtime::Task<std::size_t> extend_own_votes(VornicBft& engine, std::uint64_t finalized_before,
                                            std::uint64_t current_slot, VoteBroadcast broadcast) {
  if (!engine.own_validator_key) co_return 0;
  auto chain = blockchain::global_blockchain_state();
  if (!chain) co_return 0;
  std::vector<ExtensionCandidate> candidates;
  {
    auto guard = co_await chain->try_read_for(VOTE_EXTENSION_CHAIN_LOCK_TIMEOUT);
    if (!guard) co_return 0;
    for (const auto& block : (*guard)->chain) {
      if (block.slot <= finalized_before || block.slot > current_slot || !blockchain::block_has_full_body(block)) {
        continue;
      }
      candidates.push_back({block.slot, block.hash, block.previous_hash.empty() ? block.parent_hash : block.previous_hash});
    }
  }
  if (candidates.empty()) co_return 0;
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const ExtensionCandidate& a, const ExtensionCandidate& b) { return a.slot < b.slot; });

  std::uint64_t last_slot = 0;
  std::string last_hash;
  {
    auto tower = co_await engine.tower.read();
    if (!tower->votes.empty()) {
      last_slot = tower->votes.back().slot;
      last_hash = util::hex_encode(tower->votes.back().block_hash);
    } else {
      last_slot = tower->root_slot;
      last_hash = util::hex_encode(tower->root_hash);
    }
  }

  std::size_t cast = 0;
  for (std::size_t step = 0; step < VOTE_EXTENSION_MAX_STEPS; ++step) {
    auto next = std::find_if(candidates.begin(), candidates.end(), [&](const ExtensionCandidate& c) {
      return c.slot > last_slot && c.parent == last_hash;
    });
    if (next == candidates.end()) break;
    const auto hash = extension_hash32(next->hash);
    const auto parent = extension_hash32(next->parent);
    if (!hash || !parent) break;
    const bool ancestry_ok = co_await check_vote_ancestry(engine, *hash, *parent, next->slot);
    if (!ancestry_ok) break;

    PooledOwnVote pooled = PooledOwnVote::none;
    {
      auto pool = co_await engine.vote_pool.read();
      pooled = extension_pooled_own_vote(engine, *pool, next->slot, *hash);
    }
    if (pooled == PooledOwnVote::other_block) {
      VLOG_WARN(kEngineLogTarget,
                "[VORNIC CONVERGENCE] Slot {} already holds our vote for another block; not extending past slot {}",
                next->slot, last_slot);
      break;
    }

    auto opening = open_own_vote(engine, next->slot, *hash);
    const auto pass = co_await std::move(opening);
    if (!pass) break;
    std::uint64_t lockout = 0;
    {
      auto tower = co_await engine.tower.write();
      auto checked = tower->tower_check_vote(next->slot, *hash, *parent, fork_choice_migration_authorizer());
      if (!checked) break;
      lockout = *checked;
    }
    const SignedVote vote = new_signed_vote(next->slot, *hash, *parent, lockout, *engine.own_validator_key, true);

    bool persisted = false;
    if (pooled == PooledOwnVote::same_block) {
      auto persist = persist_self_vote_and_tower(engine, vote, vote.slot);
      persisted = co_await std::move(persist);
    } else {
      auto commit = commit_own_vote(engine, vote);
      const OwnVoteCommit committed = co_await std::move(commit);
      if (committed.outcome != OwnVoteOutcome::persisted) break;  // voted meanwhile, or withdrawn
      persisted = true;
    }
    if (persisted) {
      auto send = extension_send(broadcast, vote);
      co_await std::move(send);
    }
    ++cast;
    last_slot = next->slot;
    last_hash = next->hash;
  }
  if (cast > 0) {
    VLOG_WARN(kEngineLogTarget,
              "[VORNIC CONVERGENCE] Extended vote along canonical chain to slot {} (finalized {}) to concentrate "
              "small-set quorum",
              last_slot, finalized_before);
  }
  co_return cast;
}

}  // namespace velta::vornic
