#include "vornic/engine/self_vote_persistence.hpp"

#include <fmt/format.h>

#include "runtime/blocking_pool.hpp"
#include "storage/database.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "util/base58.hpp"
#include "util/clock.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "vornic/engine/own_vote_services.hpp"
#include "vornic/engine/validator_set_manager.hpp"
#include "vornic/engine/vote_admission.hpp"
#include "vornic/engine/vote_readiness.hpp"
#include "vornic/engine/vote_tasks.hpp"
#include "vornic/vote_compact.hpp"

namespace velta::vornic {
namespace {

Status self_vote_write_batch(const storage::Database& db, const SignedVote& vote, const Bytes& tower_bytes) {
  auto stored = encode_signed_vote(vote);
  if (!stored) return Err(fmt::format("Failed to serialize StoredVote: {}", stored.error().message));
  auto& store = db.db();
  auto votes = store.cf(storage::FINALITY_VOTES_CF);
  if (votes == nullptr) return Err(fmt::format("Missing CF '{}'", storage::FINALITY_VOTES_CF));
  auto meta = store.cf(storage::META_CF);
  if (meta == nullptr) return Err(fmt::format("Missing CF '{}'", storage::META_CF));
  storage::WriteBatch batch;
  batch.put(votes, storage::finality_vote_key(vote.slot, vote.validator, vote.block_hash), *stored);
  batch.put(meta, storage::META_TOWER_STATE, tower_bytes);
  batch.del(meta, storage::META_TOWER_RECOVERY_STATE);
  if (auto st = store.write(batch, storage::WriteMode::Durable); !st) {
    return Err(fmt::format("DB atomic self-vote/tower write error: {}", st.error()));
  }
  return {};
}

// The node's own vote credit: the installed validator-set manager's, else one over the database.
runtime::Task<Status> self_vote_credit(std::shared_ptr<storage::Database> db, std::string validator, std::string hash,
                                       std::uint64_t slot) {
  const std::uint64_t now = util::unix_seconds();
  if (auto manager = get_validator_set_manager()) {
    if (!manager->has_quellon_manager()) co_return Err(std::string("quellon_manager not available"));
    auto credit = manager->credit_validator_vote(std::move(hash), std::move(validator), slot, now);
    co_return co_await std::move(credit);
  }
  auto credit = credit_vote_with_transient_manager(std::move(db), std::move(hash), std::move(validator), slot, now);
  co_return co_await std::move(credit);
}

}  // namespace

consensus::VoteSubmission self_vote_submission(const SignedVote& vote, const std::string& hash, std::uint64_t stake,
                                               std::uint64_t slot) {
  consensus::VoteSubmission submission;
  submission.block_hash = hash;
  submission.validator_key = vote.validator;
  submission.slot = slot;
  submission.stake = stake;
  submission.source_slot = slot == 0 ? 0 : slot - 1;
  submission.target_slot = slot;
  return submission;
}

runtime::Task<bool> feed_self_vote_to_consensus_manager(VornicBft& engine, const SignedVote& vote, std::string hash,
                                                        std::string validator, std::string_view source,
                                                        std::uint64_t slot) {
  auto lookup_validator_stake_call = lookup_validator_stake(engine, vote.validator);
  const std::uint64_t stake = co_await std::move(lookup_validator_stake_call);
  if (stake == 0) co_return true;
  auto reverify_live_vote_call = reverify_live_vote(engine, hash, slot);
  const bool ready = co_await std::move(reverify_live_vote_call);
  if (!ready) {
    VLOG_WARN(kEngineLogTarget,
              "[{} CM] Not feeding self-vote for slot {} hash {} to ConsensusManager until full block body is local and "
              "parent-canonical",
              source, slot, hash_prefix(hash, 12));
    co_return false;
  }
  auto submit = consensus::consensus_registry().submit_vote_to_actor(self_vote_submission(vote, hash, stake, slot));
  auto answer = co_await std::move(submit);
  if (answer) {
    VLOG_DEBUG(kEngineLogTarget, "[{} CM] Fed self-vote to ConsensusManager: slot={} stake={} validator={}", source,
              slot, stake, hash_prefix(validator, 8));
  } else {
    VLOG_WARN(kEngineLogTarget, "[{} CM] ConsensusManager rejected self-vote for slot {}: {}", source, slot,
              answer.error());
  }
  co_return true;
}

runtime::Task<SelfVoteStored> store_self_vote_and_tower(VornicBft& engine, const SignedVote& vote,
                                                        std::uint64_t slot, std::string_view source) {
  if (!own_vote_gate_open()) {
    VLOG_DEBUG(kEngineLogTarget,
               "[SELF-VOTE SKIP] Suppressed self-vote persistence/CM feed for slot {}: local runtime is non-voting", slot);
    co_return SelfVoteStored::not_written;
  }
  std::string validator = util::base58_encode(vote.validator);
  std::string hash = util::hex_encode(vote.block_hash);
  if (engine.db) {
    Bytes tower_bytes;
    {
      auto tower = co_await engine.tower.read();
      auto encoded = encode_tower_disk_state(tower_to_disk_state(*tower));
      if (!encoded) {
        VLOG_ERROR(kEngineLogTarget, "[SELF-VOTE DB] Failed to serialize tower for slot {}: {}", slot, encoded.error());
        co_return SelfVoteStored::not_written;
      }
      tower_bytes = std::move(*encoded);
    }
    std::shared_ptr<const storage::Database> db = engine.db;
    auto write_job = [db, vote, tower_bytes = std::move(tower_bytes)]() {
      return self_vote_write_batch(*db, vote, tower_bytes);
    };
    auto written = co_await runtime::run_blocking(std::move(write_job));
    if (!written) {
      VLOG_ERROR(kEngineLogTarget, "[SELF-VOTE DB] Failed to atomically persist signed vote + tower for slot {}: {}",
                 slot, written.error());
      co_return SelfVoteStored::not_written;
    }
    auto credit = self_vote_credit(engine.db, validator, hash, slot);
    auto credited = co_await std::move(credit);
    if (credited) {
      VLOG_DEBUG(kEngineLogTarget, "[SELF-VOTE DB] Persisted own vote credits for slot {} (validator {})", slot,
                hash_prefix(validator, 8));
    } else {
      VLOG_WARN(kEngineLogTarget, "[SELF-VOTE DB] Failed to persist own vote credits for slot {}: {}", slot,
                credited.error());
    }
  }
  auto feed = feed_self_vote_to_consensus_manager(engine, vote, std::move(hash), std::move(validator), source, slot);
  const bool fed = co_await std::move(feed);
  co_return fed ? SelfVoteStored::fed : SelfVoteStored::feed_held;
}

runtime::Task<bool> persist_self_vote_and_tower(VornicBft& engine, const SignedVote& vote, std::uint64_t slot) {
  auto storing = store_self_vote_and_tower(engine, vote, slot);
  co_return co_await std::move(storing) == SelfVoteStored::fed;
}

}  // namespace velta::vornic
