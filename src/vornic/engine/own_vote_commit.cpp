#include "vornic/engine/own_vote_commit.hpp"

#include <algorithm>

#include "vornic/engine/self_vote_persistence.hpp"

namespace velta::vornic {

bool is_own_vote(const VornicBft& engine, const SignedVote& vote) {
  return engine.own_validator_key != nullptr && vote.validator == engine.own_validator_key->public_key;
}

bool holds_own_vote(const VornicBft& engine, const std::vector<SignedVote>& votes) {
  return std::any_of(votes.begin(), votes.end(), [&engine](const SignedVote& v) { return is_own_vote(engine, v); });
}

runtime::Task<OwnVoteCommit> commit_own_vote(VornicBft& engine, const SignedVote& vote, OwnVoteDecided on_decided) {
  OwnVoteCommit result;
  {
    auto pool = co_await engine.vote_pool.write();
    auto& votes = (*pool)[vote.slot];
    if (holds_own_vote(engine, votes)) {
      result.votes_in_slot = votes.size();
      if (on_decided) on_decided(false, result.votes_in_slot);
      co_return result;
    }
    votes.push_back(vote);
    result.votes_in_slot = votes.size();
    if (on_decided) on_decided(true, result.votes_in_slot);
  }
  auto persist = persist_self_vote_and_tower(engine, vote, vote.slot);
  const bool persisted = co_await std::move(persist);
  if (persisted) {
    result.outcome = OwnVoteOutcome::persisted;
    co_return result;
  }
  {
    auto pool = co_await engine.vote_pool.write();
    auto& votes = (*pool)[vote.slot];
    std::erase_if(votes, [&engine](const SignedVote& v) { return is_own_vote(engine, v); });
  }
  result.outcome = OwnVoteOutcome::persist_failed;
  co_return result;
}

}  // namespace velta::vornic
