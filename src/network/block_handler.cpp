#include "network/block_handler.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "blockchain/block_compact.hpp"
#include "blockchain/block_predicates.hpp"
#include "blockchain/block_structure.hpp"
#include "blockchain/production/proposal_records.hpp"
#include "blockchain/state/same_slot.hpp"
#include "blockchain/store/orphan_collector.hpp"
#include "metrics/metrics.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task_group.hpp"
#include "runtime/timer.hpp"
#include "storage/block_lookup.hpp"
#include "storage/database.hpp"
#include "storage/keys.hpp"
#include "storage/schema.hpp"
#include "sync/sync_status.hpp"
#include "util/base58.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "util/throttle.hpp"
#include "vornic/engine/follower_vote.hpp"
#include "vornic/engine/own_vote_commit.hpp"
#include "vornic/engine/proposal_import.hpp"
#include "vornic/leader.hpp"
#include "vornic/verified_blocks.hpp"

namespace velta::network {

using namespace std::chrono_literals;
using util::log::Level;

namespace {

constexpr auto kIntake = kBlockIntakeLogTarget;

std::string_view intake_prefix(std::string_view text, std::size_t n) { return vornic::hash_prefix(text, n); }

bool intake_null_parent(std::string_view hash) { return hash.empty() || hash == kZeroHashText; }

// parent_hash unless empty, else previous_hash.
const std::string& intake_parent(const blockchain::Block& block) {
  return block.parent_hash.empty() ? block.previous_hash : block.parent_hash;
}

// The parent the vote rule judges by: parent_hash unless empty or all zeros.
const std::string& intake_vote_parent(const blockchain::Block& block) {
  return intake_null_parent(block.parent_hash) ? block.previous_hash : block.parent_hash;
}

std::uint64_t intake_saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// The engine under a read guard: its fields carry their own locks.
vornic::VornicBft& intake_engine(const runtime::ReadGuard<vornic::VornicBft>& guard) {
  return const_cast<vornic::VornicBft&>(*guard);
}

// The verification's answer, or the reason there is none.
struct VerifyAnswer {
  Status outcome;
};

runtime::Task<void> intake_verification_task(vornic::LiveVoteVerifier verify, blockchain::Block block,
                                             runtime::OneShotSender<VerifyAnswer> reply) {
  auto running = verify(std::move(block));
  Status outcome = co_await std::move(running);
  reply.send(VerifyAnswer{std::move(outcome)});
}

runtime::Task<void> intake_parent_request_task(std::function<runtime::Task<bool>(std::string)> request,
                                               std::string parent_hash) {
  auto asking = request(std::move(parent_hash));
  (void)co_await std::move(asking);
}

Status intake_write_backup(const storage::Database& db, const std::string& hash, const Bytes& encoded) {
  auto& store = db.db();
  auto cf = store.cf(storage::BUFFERED_BLOCKS_CF);
  if (cf == nullptr) return {};
  storage::WriteBatch batch;
  batch.put(cf, storage::proposal_backup_key(hash), encoded);
  return store.write(batch, storage::WriteMode::Durable);
}

bool intake_has_backup_family(const storage::Database& db) {
  return db.db().cf(storage::BUFFERED_BLOCKS_CF) != nullptr;
}

std::mutex& installed_intake_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::shared_ptr<ProposedBlockIntake>& installed_intake_cell() {
  static std::shared_ptr<ProposedBlockIntake> cell;
  return cell;
}

}  // namespace

bool node_type_from_env() {
  const char* value = std::getenv("NODE_TYPE");
  return value != nullptr && util::equals_ignore_ascii_case(value, "validator");
}

std::optional<Hash32> bytes_to_hash32(std::optional<Bytes> bytes) {
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Hash32 out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

bool same_index_other_hash(const std::deque<blockchain::Block>& blocks, std::uint64_t index, const std::string& hash) {
  for (const auto& block : blocks) {
    if (block.index == index && block.hash != hash) return true;
  }
  return false;
}

bool catch_up_owns_proposal(std::uint64_t slot, std::uint64_t tip_slot, bool parent_matches_tip, bool sync_lease,
                            std::uint64_t sync_gap) {
  if (parent_matches_tip || slot <= tip_slot) return false;
  return sync_lease || sync_gap >= kCatchUpOwnsGap;
}

// One pass through the intake: the working copy and what the steps learn about it.
struct ProposedBlockIntake::Delivery {
  blockchain::Block block;
  std::string from_peer;
  OwnerLock owner;
};

ProposedBlockIntake::ProposedBlockIntake(BlockIntakeServices services) : services_(std::move(services)) {}

std::size_t ProposedBlockIntake::singleflight_entries() const {
  std::lock_guard lock(singleflight_mutex_);
  return singleflight_.size();
}

vornic::EngineHandle ProposedBlockIntake::engine() const {
  return services_.engine ? services_.engine() : vornic::global_bft_engine();
}

blockchain::OrphanPool& ProposedBlockIntake::orphans() const {
  return services_.orphans != nullptr ? *services_.orphans : blockchain::global_orphan_pool();
}

storage::ProposedBlocks& ProposedBlockIntake::proposed() const {
  return services_.proposed != nullptr ? *services_.proposed : storage::PROPOSED_BLOCKS();
}

bool ProposedBlockIntake::validator_node() const {
  return services_.is_validator ? services_.is_validator() : node_type_from_env();
}

void ProposedBlockIntake::spawn_parent_request(std::string parent_hash) {
  if (services_.tasks == nullptr) return;
  std::function<runtime::Task<bool>(std::string)> request = services_.request_parent;
  if (!request) request = [](std::string hash) { return blockchain::request_missing_parent(std::move(hash)); };
  (void)services_.tasks->try_spawn(intake_parent_request_task(std::move(request), std::move(parent_hash)));
}

void ProposedBlockIntake::orphan(const blockchain::Block& block, const std::string& from_peer, bool request_when_new,
                                 bool immediate_line) {
  const bool added = orphans().insert_orphan(block, from_peer);
  if (!added || !request_when_new) return;
  if (immediate_line) {
    VLOG_INFO(kIntake, "📨 [ORPHAN-FAST] Requesting missing parent {} for orphan slot {} hash {} (immediate)",
              intake_prefix(block.previous_hash, 12), block.slot, intake_prefix(block.hash, 8));
  } else {
    VLOG_INFO(kIntake, "📦 [ORPHAN POOL] Cached orphan block #{} ({}) waiting for parent {}", block.index,
              intake_prefix(block.hash, 12), intake_prefix(block.previous_hash, 12));
  }
  spawn_parent_request(block.previous_hash);
}

std::uint64_t ProposedBlockIntake::gate_tip_slot() {
  if (auto guard = services_.chain->try_read(); guard && !(*guard)->chain.empty()) return (*guard)->chain.back().slot;
  return services_.local_latest_slot ? services_.local_latest_slot()
                                     : metrics::metric_cells().local_latest_slot.load();
}

bool ProposedBlockIntake::ancient_block_gate(const blockchain::Block& block, const std::string& from_peer,
                                             std::uint64_t tip_slot) {
  auto finalized = [this] {
    return services_.finalized_slot ? services_.finalized_slot() : vornic::global_finalized_slot();
  };
  const auto cutoff = blockchain::ancient_ingest_cutoff(tip_slot, finalized());
  if (!cutoff || block.slot >= *cutoff) return false;
  util::throttled_log("ancient_ingest_gate", 5s, [&](std::string_view suffix) {
    VLOG_WARN(kIntake,
              "[throttled] 🛡️ [ANCIENT GATE] Dropping block slot={} hash={} from {} — below finality cutoff {} "
              "(finalized={} tip={} margin={}); sub-finality slots can never be voted{}",
              block.slot, intake_prefix(block.hash, 12), from_peer, *cutoff, finalized(), tip_slot,
              blockchain::ancient_margin_slots(), suffix);
  });
  return true;
}

bool ProposedBlockIntake::materialized_now(const std::string& hash) {
  auto guard = services_.chain->try_read();
  return guard && blockchain::chain_has_materialized_block(**guard, hash);
}

std::shared_ptr<runtime::Semaphore> ProposedBlockIntake::singleflight_mutex(const std::string& hash) {
  std::lock_guard lock(singleflight_mutex_);
  if (singleflight_.size() >= kIngestSingleflightPruneAt) {
    std::erase_if(singleflight_, [](const auto& entry) { return entry.second.use_count() == 1; });
  }
  auto& slot = singleflight_[hash];
  if (!slot) slot = std::make_shared<runtime::Semaphore>(1);
  return slot;
}

runtime::Task<bool> ProposedBlockIntake::stored_with_body(const std::string& hash) {
  if (!services_.store) co_return false;
  auto job = [db = services_.store, hash] {
    auto block = storage::get_block_by_hash(*db, hash);
    return block.has_value() && blockchain::is_materialized(*block);
  };
  co_return co_await runtime::run_blocking(std::move(job));
}

runtime::Task<bool> ProposedBlockIntake::leader_check(const blockchain::Block& block, const std::string& from_peer) {
  auto handle = engine();
  if (!handle) co_return true;
  std::shared_ptr<runtime::RwLock<genesis::ValidatorSet>> set;
  vornic::LeaderKey own_key{};
  {
    auto guard = co_await handle->read();
    set = guard->validator_set;
    if (guard->own_validator_key) own_key = guard->own_validator_key->public_key;
  }
  if (!set) co_return true;
  std::vector<genesis::ValidatorInfo> validators;
  {
    auto guard = co_await set->read();
    validators = guard->validators;
  }
  if (validators.empty()) co_return true;
  const vornic::LeaderDecision decision = vornic::select_leader_for_slot(block.slot, validators, own_key);
  if (!decision.leader) co_return true;
  const std::string expected = util::base58_encode(*decision.leader);
  if (block.leader_pubkey == expected) co_return true;
  vornic::LeaderKey producer{};
  if (auto decoded = util::base58_decode(block.leader_pubkey); !decoded || decoded->size() != producer.size()) {
    VLOG_WARN(kIntake, "🚫 [PROPOSAL REJECT] Invalid leader pubkey encoding for slot {} from {}", block.slot, from_peer);
    co_return false;
  } else {
    std::copy(decoded->begin(), decoded->end(), producer.begin());
  }
  const auto strategy = vornic::leader_mode_text(decision.mode);
  const bool known = std::any_of(validators.begin(), validators.end(),
                                 [&](const genesis::ValidatorInfo& v) { return v.public_key == producer; });
  if (known) {
    VLOG_WARN(kIntake, "🚫 [STRICT LEADER] Rejecting block for slot {} — producer {} is NOT the scheduled leader {} (strategy={})",
              block.slot, intake_prefix(block.leader_pubkey, 12), intake_prefix(expected, 12), strategy);
  } else {
    VLOG_WARN(kIntake,
              "🚫 [PROPOSAL REJECT] Unknown leader for slot {} from {}: block.leader_pubkey={} expected={} (strategy={})",
              block.slot, from_peer, intake_prefix(block.leader_pubkey, 12), intake_prefix(expected, 12), strategy);
  }
  co_return false;
}

runtime::Task<std::optional<bool>> ProposedBlockIntake::resolve_parent(Delivery& d) {
  const blockchain::Block& block = d.block;
  const std::string& previous = block.previous_hash;
  bool found = false;
  {
    auto guard = co_await runtime::read_lock_with_timeout(*services_.chain, kIntakeStateReadWait);
    if (!guard) {
      VLOG_WARN(kIntake, "[BLOCK INGEST] State read timed out while resolving parent for slot {}; deferring to catch-up",
                block.slot);
      (void)orphans().insert_orphan(block, d.from_peer);
      co_return std::nullopt;
    }
    const auto& chain = (*guard)->chain;
    found = std::any_of(chain.rbegin(), chain.rend(), [&](const blockchain::Block& b) { return b.hash == previous; });
  }
  if (!found && services_.store) {
    auto job = [db = services_.store, previous] { return storage::get_block_by_hash(*db, previous).has_value(); };
    found = co_await runtime::run_blocking(std::move(job));
    if (found) {
      VLOG_INFO(kIntake, "[PARENT LOOKUP] Found parent {} in RocksDB (not in ring buffer) for incoming block #{}",
                intake_prefix(previous, 12), block.index);
    }
  }
  if (found) co_return false;
  if (!block.state_root || block.index < 2) {
    VLOG_WARN(kIntake,
              "⚠️ [PARENT UNKNOWN] Block slot {} (index {}) from {} — parent {} not in our chain. Caching for BFT "
              "consensus (skip optimistic apply).",
              block.slot, block.index, d.from_peer, intake_prefix(previous, 12));
    orphan(block, d.from_peer, true, false);
  } else {
    VLOG_INFO(kIntake,
              "🔗 [PARENT UNKNOWN] Block slot {} (index {}) from {} — parent {} not in our chain. Proceeding because it "
              "has a state_root (potential gap-sync anchor).",
              block.slot, block.index, d.from_peer, intake_prefix(previous, 12));
  }
  co_return true;
}

runtime::Task<void> ProposedBlockIntake::cache_proposal(const Delivery& d) {
  const blockchain::Block& block = d.block;
  {
    auto guard = co_await proposed().write();
    auto& list = (*guard)[block.slot];
    const bool held = std::any_of(list.begin(), list.end(), [&](const auto& b) { return b.hash == block.hash; });
    if (held) {
      VLOG_DEBUG(kIntake, "🔁 Duplicate ProposedBlock hash detected for slot {}, skipping cache", block.slot);
    } else {
      blockchain::production::insert_proposed_block_locked(*guard, block);
    }
  }
  if (services_.store && intake_has_backup_family(*services_.store)) {
    if (auto encoded = blockchain::encode_block_record(block)) {
      auto job = [db = services_.store, hash = block.hash, bytes = std::move(*encoded)] {
        return intake_write_backup(*db, hash, bytes);
      };
      auto written = co_await runtime::run_blocking(std::move(job));
      if (written) {
        VLOG_INFO(kIntake, "💾 [PERSISTENCE] Saved durable proposal backup for slot {} hash {}", block.slot,
                  intake_prefix(block.hash, 8));
      } else {
        VLOG_WARN(kIntake, "⚠️ [PERSISTENCE] Failed to save proposal backup for slot {}: {}", block.slot,
                  written.error());
      }
    }
  }
  VLOG_INFO(kIntake, "✅ Cached valid ProposedBlock #{} (slot {}) from peer {}", block.index, block.slot, d.from_peer);
}

runtime::Task<bool> ProposedBlockIntake::state_safe_orphan_queue(Delivery& d) {
  const blockchain::Block& block = d.block;
  VLOG_INFO(kIntake, "📦 [CONVERGENCE v3] Parent-unknown block slot {} from scheduled leader — applying for chain unification",
            block.slot);
  auto guard = co_await runtime::read_lock_with_timeout(*services_.chain, kIntakeStateReadWait);
  if (!guard) {
    VLOG_ERROR(kIntake, "[BlockHandler] Read lock timed out (5s) for slot {} — queuing to orphan pool", block.slot);
    (void)orphans().insert_orphan(block, d.from_peer);
    co_return false;
  }
  if (!blockchain::chain_has_materialized_block(**guard, block.hash)) {
    util::throttled_log("state_safe_parent_unknown", 2s, [&](std::string_view suffix) {
      VLOG_WARN(kIntake,
                "[throttled] 🚫 [STATE-SAFE VOTE] Parent {} unknown for slot {} hash {}; queueing as orphan and refusing "
                "optimistic apply/vote{}",
                intake_prefix(block.parent_hash, 8), block.slot, intake_prefix(block.hash, 8), suffix);
    });
    orphan(block, d.from_peer, true, true);
  }
  co_return true;
}

runtime::Task<ProposedBlockIntake::VoteRule> ProposedBlockIntake::state_safe_vote_rule(Delivery& d) {
  const blockchain::Block& block = d.block;
  auto guard = co_await runtime::read_lock_with_timeout(*services_.chain, kIntakeStateReadWait);
  if (!guard) {
    VLOG_ERROR(kIntake, "[BlockHandler] Read lock timed out (5s) for slot {} — queuing to orphan pool", block.slot);
    (void)orphans().insert_orphan(block, d.from_peer);
    co_return VoteRule::rejected;
  }
  const blockchain::Blockchain& chain = **guard;
  const bool materialized = blockchain::chain_has_materialized_block(chain, block.hash);
  if (same_index_other_hash(chain.chain, block.index, block.hash)) {
    VLOG_INFO(kIntake, "ℹ️ [FIX-14] Block at index {} (slot {}) from different validator — allowing for consensus convergence.",
              block.index, block.slot);
  }
  if (materialized) co_return VoteRule::plain;
  const std::uint64_t tip_slot = chain.chain.empty() ? 0 : chain.chain.back().slot;
  const std::string tip_hash = chain.chain.empty() ? std::string() : chain.chain.back().hash;
  const std::uint64_t finalized = chain.finalized_slot;
  const std::uint64_t floor = std::min(tip_slot, finalized);
  if (intake_saturating_add(tip_slot, kFinalizationGuardSlack) < finalized) {
    VLOG_WARN(kIntake,
              "⚠️ [FINALIZATION GUARD] finalized_slot={} is ahead of local tip_slot={} for scheduled-leader handling; "
              "clamping to tip",
              finalized, tip_slot);
  }
  if (block.slot > floor || block.slot == 0) {
    const std::string& parent = intake_vote_parent(block);
    if (!tip_hash.empty() && tip_hash == parent) co_return VoteRule::extends;
    VLOG_WARN(kIntake,
              "🚫 [STATE-SAFE VOTE] Block slot={} parent={} does not extend local tip={}; refusing optimistic apply/vote "
              "until sync/reorg supplies the parent chain",
              block.slot, intake_prefix(parent, 8), intake_prefix(tip_hash, 8));
    co_return VoteRule::plain;
  }
  auto same_slot = std::find_if(chain.chain.begin(), chain.chain.end(),
                                [&](const blockchain::Block& b) { return b.slot == block.slot; });
  if (same_slot != chain.chain.end() && same_slot->hash == block.hash) co_return VoteRule::plain;
  VLOG_WARN(kIntake, "🚫 [FINALIZATION GUARD] Rejecting block at slot {} (finalized_slot={}) - conflicts with finalized chain",
            block.slot, floor);
  co_return VoteRule::rejected;
}

runtime::Task<bool> ProposedBlockIntake::verify_proposal(const Delivery& d) {
  const blockchain::Block& block = d.block;
  vornic::LiveVoteVerifier verify = services_.verify ? services_.verify : vornic::live_vote_verifier();
  if (!verify) {
    verify = [](blockchain::Block) -> runtime::Task<Status> {
      co_return Err(std::string("no proposal verifier is registered"));
    };
  }
  auto [reply, answer] = runtime::oneshot<VerifyAnswer>();
  std::optional<VerifyAnswer> got;
  std::string failure = "the node has no task group for verifications";
  if (services_.tasks != nullptr) {
    if (services_.tasks->try_spawn(intake_verification_task(std::move(verify), block, std::move(reply)))) {
      auto waiting = runtime::with_timeout(answer.recv(), kProposalVerifyWait);
      auto waited = co_await std::move(waiting);
      if (!waited) {
        VLOG_WARN(kIntake,
                  "[VORNIC VERIFY] Handler timed out after {}s for slot {} index {}; verification continues in background "
                  "and this delivery will not vote",
                  std::chrono::duration_cast<std::chrono::seconds>(kProposalVerifyWait).count(), block.slot, block.index);
        co_return false;
      }
      got = std::move(*waited);
      failure = "the verification task ended without an answer";
    } else {
      failure = "the task group refused the verification";
    }
  }
  if (!got) {
    VLOG_ERROR(kIntake, "[VORNIC VERIFY] Worker join failed for slot {} index {}: {}. NOT voting.", block.slot,
               block.index, failure);
    co_return false;
  }
  bool verified = false;
  if (got->outcome) {
    VLOG_INFO(kIntake, "[VORNIC VERIFY] Proposal execution verified without state commit: index={} slot={} hash={}…",
              block.index, block.slot, intake_prefix(block.hash, 12));
    verified = true;
  } else {
    const std::string& error = got->outcome.error();
    // A "duplicate" answer counts only for a block that is by now held with its body: an
    // execution error that merely mentions "already" must not make a failed block votable.
    bool benign = false;
    if (error.find("already") != std::string::npos || error.find("same hash") != std::string::npos) {
      auto guard = co_await runtime::read_lock_with_timeout(*services_.chain, kIntakeMaterializedWait);
      benign = guard && blockchain::chain_has_materialized_block(**guard, block.hash);
    }
    if (benign) {
      VLOG_INFO(kIntake, "[VORNIC VERIFY] Benign duplicate: {}. Safe to vote.", error);
      verified = true;
    } else {
      VLOG_WARN(kIntake, "[VORNIC VERIFY] Execution failure: {}. Block stays in proposals. NOT voting.", error);
    }
  }
  if (verified) {
    const std::string& parent = intake_parent(block);
    blockchain::production::record_proposal_parent(block.slot, block.hash, parent);
    vornic::record_verified_block(block.slot, block.hash, parent);
  }
  co_return verified;
}

runtime::Task<void> ProposedBlockIntake::hand_off(Delivery& d, bool materialized, bool verified) {
  const blockchain::Block& block = d.block;
  if (!materialized && !verified) {
    VLOG_WARN(kIntake,
              "[PROPOSAL-ONLY VOTE] Local execution did not verify slot {} hash {}; caching/requesting parents and "
              "refusing BFT vote",
              block.slot, intake_prefix(block.hash, 12));
    if (!intake_null_parent(block.previous_hash)) spawn_parent_request(block.previous_hash);
    co_return;
  }
  d.owner.release();
  if (!validator_node()) {
    VLOG_DEBUG(kIntake, "[OBSERVER] Block slot {} materialized locally; skipping BFT import and vote work", block.slot);
    co_return;
  }
  auto handle = engine();
  if (!handle) co_return;
  {
    auto guard = co_await handle->read();
    auto importing = vornic::import_proposal(intake_engine(guard), block);
    auto imported = co_await std::move(importing);
    if (!imported) {
      VLOG_DEBUG(kIntake, "ℹ️ [BFT IMPORT] Proposal for slot {} already imported or error: {}", block.slot,
                 imported.error());
    }
  }
  auto voting = follower_vote(block, handle);
  co_await std::move(voting);
}

runtime::Task<void> ProposedBlockIntake::follower_vote(const blockchain::Block& block, vornic::EngineHandle handle) {
  auto asking = vornic::follower_auto_vote(handle, block.hash, block.parent_hash, block.slot);
  vornic::FollowerVoteOutcome outcome = co_await std::move(asking);
  vornic::VoteBroadcast broadcast = services_.broadcast ? services_.broadcast : vornic::own_vote_broadcast();
  if (outcome.is_leader) {
    VLOG_DEBUG(kIntake, "⚖️ [FOLLOWER AUTO-VOTE] Skipped (we are leader) slot {}", block.slot);
    co_return;
  }
  if (outcome.already_voted) {
    VLOG_DEBUG(kIntake, "🔄 [FOLLOWER AUTO-VOTE] Already had vote for slot {} (proposal path)", block.slot);
    co_return;
  }
  if (!outcome.vote) {
    VLOG_INFO(kIntake, "🗳️ [DIRECT-VOTE] follower_auto_vote returned None for slot {} - attempting direct vote path",
              block.slot);
    auto direct = direct_fallback_vote(block, handle, std::move(broadcast));
    co_await std::move(direct);
    co_return;
  }
  // The node's own vote goes into the pool and to disk in one step; only a vote stored durably
  // (never a second vote of the slot) leaves the node.
  vornic::OwnVoteCommit committed;
  {
    auto guard = co_await handle->read();
    auto commit = vornic::commit_own_vote(intake_engine(guard), *outcome.vote);
    committed = co_await std::move(commit);
  }
  if (committed.outcome != vornic::OwnVoteOutcome::persisted) {
    VLOG_WARN(kIntake, "⚠️ [FOLLOWER AUTO-VOTE] Proposal path failed to submit vote: {}",
              committed.outcome == vornic::OwnVoteOutcome::already_voted ? "an own vote for the slot is already held"
                                                                         : "the vote could not be stored durably");
    co_return;
  }
  if (broadcast) {
    auto sending = runtime::with_timeout(broadcast(*outcome.vote), kDirectVoteBroadcastWait);
    auto sent = co_await std::move(sending);
    if (!sent) {
      VLOG_WARN(kIntake, "⏳ [FOLLOWER AUTO-VOTE] Broadcast timed out for slot {}", block.slot);
    }
  }
  VLOG_INFO(kIntake, "🗳️ [FOLLOWER AUTO-VOTE] Proposal path voted slot {} hash {}", block.slot,
            intake_prefix(block.hash, 12));
}

runtime::Task<Status> ProposedBlockIntake::handle_proposed_block(blockchain::Block block, std::string from_peer) {
  // 1-2. Ancient gate against the tip read without waiting.
  const std::uint64_t gate_tip = gate_tip_slot();
  if (ancient_block_gate(block, from_peer, gate_tip)) co_return Status{};
  // 3. Structure.
  if (auto st = blockchain::validate_block_structure(block); !st) {
    co_return Err(fmt::format("Invalid proposed block: Lightweight validation error: {}", st.error()));
  }
  // 4. Known already.
  if (materialized_now(block.hash)) co_return Status{};

  // 5. Single flight by hash.
  Delivery d{std::move(block), std::move(from_peer), OwnerLock{}};
  d.owner.mutex = singleflight_mutex(d.block.hash);
  {
    auto acquiring = d.owner.mutex->try_acquire_for(kIngestOwnerWait);
    d.owner.permit = co_await std::move(acquiring);
  }
  if (!d.owner.permit) {
    d.owner.release();
    auto looking = stored_with_body(d.block.hash);
    if (co_await std::move(looking)) co_return Status{};
    co_return Err(fmt::format("block ingest owner exceeded {}s slot={} hash={}",
                              std::chrono::duration_cast<std::chrono::seconds>(kIngestOwnerWait).count(), d.block.slot,
                              intake_prefix(d.block.hash, 12)));
  }
  if (materialized_now(d.block.hash)) {
    VLOG_DEBUG(kIntake, "[BLOCK INGEST SINGLEFLIGHT] slot={} hash={} already materialized", d.block.slot,
               intake_prefix(d.block.hash, 12));
    co_return Status{};
  }
  blockchain::Block& work = d.block;

  // 6. Receiver fix-up.
  if (work.previous_hash.empty() && !work.parent_hash.empty()) {
    VLOG_WARN(kIntake, "🛠️ [RECEIVER FIXUP] Filling missing previous_hash with parent_hash for slot {} (parent_prefix={})",
              work.slot, intake_prefix(work.parent_hash, 12));
    work.previous_hash = work.parent_hash;
  }

  // 7. Catch-up ownership.
  {
    std::uint64_t tip_slot = 0;
    std::string tip_hash;
    if (auto guard = services_.chain->try_read(); guard && !(*guard)->chain.empty()) {
      tip_slot = (*guard)->chain.back().slot;
      tip_hash = (*guard)->chain.back().hash;
    } else {
      tip_slot = services_.local_latest_slot ? services_.local_latest_slot()
                                             : metrics::metric_cells().local_latest_slot.load();
    }
    const std::string& parent = intake_parent(work);
    const bool parent_matches_tip = !tip_hash.empty() && tip_hash == parent;
    const bool lease = services_.sync_lease ? services_.sync_lease() : sync::check_sync_lease();
    const std::uint64_t gap = services_.sync_gap ? services_.sync_gap() : sync::blocks_behind();
    const bool proceeds = !catch_up_owns_proposal(work.slot, tip_slot, parent_matches_tip, lease, gap) &&
                          (parent_matches_tip || work.slot <= intake_saturating_add(tip_slot, kLiveProposalLeadSlots));
    if (!proceeds) {
      if (!parent.empty()) spawn_parent_request(parent);
      VLOG_DEBUG(kIntake,
                 "[CATCH-UP OWNERSHIP] Ignoring live proposal slot {} while actual materialized tip {} is behind "
                 "(parent_matches_tip={}); canonical HTTP replay owns recovery",
                 work.slot, tip_slot, parent_matches_tip);
      co_return Status{};
    }
  }

  // 8. Leader check.
  {
    auto checking = leader_check(work, d.from_peer);
    if (!co_await std::move(checking)) co_return Status{};
  }

  // 9. Parent resolution.
  bool parent_missing = false;
  {
    auto resolving = resolve_parent(d);
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return Status{};
    parent_missing = *resolved;
  }

  // 10. Syncing notice.
  if (services_.syncing && services_.syncing()) {
    VLOG_INFO(kIntake, "⚠️ [SMART SYNC] Node is syncing but still caching block {} for consensus", work.slot);
  }

  // 11. Cache and durable backup.
  {
    auto caching = cache_proposal(d);
    co_await std::move(caching);
  }

  // 12-13. Orphan queue or vote rule.
  bool verified = false;
  bool stored_line = true;
  if (parent_missing) {
    auto queueing = state_safe_orphan_queue(d);
    if (!co_await std::move(queueing)) co_return Status{};
  } else {
    auto judging = state_safe_vote_rule(d);
    const VoteRule rule = co_await std::move(judging);
    if (rule == VoteRule::rejected) co_return Status{};
    if (rule == VoteRule::extends) {
      auto verifying = verify_proposal(d);
      verified = co_await std::move(verifying);
      stored_line = false;
    }
  }
  if (stored_line) {
    VLOG_INFO(kIntake, "📥 Stored proposed block {} (height {}). Pending tip alignment or finalization.",
              intake_prefix(work.hash, 12), work.index);
  }

  // 14. Materialized now?
  bool materialized = false;
  {
    auto guard = co_await runtime::read_lock_with_timeout(*services_.chain, kIntakeMaterializedWait);
    materialized = guard && blockchain::chain_has_materialized_block(**guard, work.hash);
  }

  // 15. Hand-off.
  auto handing = hand_off(d, materialized, verified);
  co_await std::move(handing);
  co_return Status{};
}

void install_proposed_block_intake(BlockIntakeServices services) {
  auto intake = std::make_shared<ProposedBlockIntake>(std::move(services));
  std::lock_guard lock(installed_intake_mutex());
  installed_intake_cell() = std::move(intake);
}

std::shared_ptr<ProposedBlockIntake> installed_proposed_block_intake() {
  std::lock_guard lock(installed_intake_mutex());
  return installed_intake_cell();
}

runtime::Task<Status> handle_proposed_block(blockchain::Block block, std::string from_peer) {
  auto intake = installed_proposed_block_intake();
  if (!intake) co_return Err(std::string("proposed-block intake is not available"));
  auto handling = intake->handle_proposed_block(std::move(block), std::move(from_peer));
  co_return co_await std::move(handling);
}

}  // namespace velta::network
