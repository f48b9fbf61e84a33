#include "vornic/engine/own_vote_commit.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

#include "util/hex.hpp"
#include "util/log.hpp"
#include "vornic/engine/own_vote_services.hpp"
#include "vornic/engine/proposal_backup.hpp"
#include "vornic/engine/self_vote_persistence.hpp"
#include "vornic/engine/tower_persistence.hpp"

namespace velta::vornic {
namespace {

// Cancellation filter of the commit step: lets nothing through and notes that something came.
struct OwnVoteCancelRecorder {
  std::shared_ptr<std::atomic<bool>> seen;
  boost::asio::cancellation_type_t operator()(boost::asio::cancellation_type_t type) const {
    if (type != boost::asio::cancellation_type::none) seen->store(true);
    return boost::asio::cancellation_type::none;
  }
};

runtime::Task<OwnVoteCommit> own_vote_commit_step(VornicBft& engine, const SignedVote& vote,
                                                  OwnVoteDecided on_decided, std::string_view source) {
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
  // Only a vote that did not reach the disk is withdrawn; one the feed held back is stored.
  auto persist = store_self_vote_and_tower(engine, vote, vote.slot, source);
  const SelfVoteStored stored = co_await std::move(persist);
  if (stored != SelfVoteStored::not_written) {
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

}  // namespace

bool is_own_vote(const VornicBft& engine, const SignedVote& vote) {
  return engine.own_validator_key != nullptr && vote.validator == engine.own_validator_key->public_key;
}

bool holds_own_vote(const VornicBft& engine, const std::vector<SignedVote>& votes) {
  return std::any_of(votes.begin(), votes.end(), [&engine](const SignedVote& v) { return is_own_vote(engine, v); });
}

runtime::Task<std::optional<util::ShutdownGate::Pass>> open_own_vote(VornicBft& engine, std::uint64_t slot,
                                                                     const Hash32& block_hash) {
  auto pass = util::node_shutdown_gate().enter();
  if (!pass) {
    VLOG_INFO(kEngineLogTarget, "[VOTE HOLD] No vote for slot {}: shutdown in progress", slot);
    co_return std::nullopt;
  }
  // A vote this runtime may not store must not reach the tower either.
  if (!own_vote_gate_open()) {
    VLOG_DEBUG(kEngineLogTarget, "[VOTE HOLD] No vote for slot {}: local runtime is non-voting", slot);
    co_return std::nullopt;
  }
  const std::string hash = util::hex_encode(block_hash);
  auto durable = ensure_vote_body_durable(engine, slot, hash);
  if (auto st = co_await std::move(durable); !st) {
    VLOG_WARN(kEngineLogTarget, "[VOTE HOLD] No vote for slot {} block {}: its body could not be stored: {}", slot,
              hash_prefix(hash, 12), st.error());
    co_return std::nullopt;
  }
  co_return pass;
}

runtime::Task<Result<std::uint64_t>> tower_check_own_vote(VornicBft& engine, std::uint64_t slot, Hash32 block_hash,
                                                         Hash32 parent_hash) {
  auto sync = sync_tower_root(engine);
  co_await std::move(sync);
  auto tower = co_await engine.tower.write();
  co_return tower->tower_check_vote(slot, block_hash, parent_hash, fork_choice_migration_authorizer());
}

runtime::Task<OwnVoteCommit> commit_own_vote(VornicBft& engine, const SignedVote& vote, OwnVoteDecided on_decided,
                                             std::string_view source) {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) runtime::throw_cancelled();

  auto seen = std::make_shared<std::atomic<bool>>(false);
  auto shield = boost::asio::this_coro::reset_cancellation_state(OwnVoteCancelRecorder{seen});
  co_await std::move(shield);
  OwnVoteCommit result;
  std::exception_ptr failure;
  try {
    auto step = own_vote_commit_step(engine, vote, std::move(on_decided), source);
    result = co_await std::move(step);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await boost::asio::this_coro::reset_cancellation_state();
  if (failure) std::rethrow_exception(failure);
  if (seen->load()) runtime::throw_cancelled();
  co_return result;
}

}  // namespace velta::vornic
