#include "vornic/engine/finality_advance.hpp"

#include <fmt/format.h>

#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "blockchain/state/chain_state.hpp"
#include "consensus/vote_actor.hpp"
#include "node/config_cache.hpp"
#include "runtime/blocking_pool.hpp"
#include "storage/database.hpp"
#include "storage/records.hpp"
#include "util/base58.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "validator/directory.hpp"
#include "vornic/engine/finalized_slot_advance.hpp"
#include "vornic/engine/fork_reconcile.hpp"
#include "vornic/engine/quorum.hpp"

namespace velta::vornic {
namespace {

std::uint64_t advance_saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? UINT64_MAX : sum;
}

// The validator list of the evidence: the manager's cached set, else the engine's own.
runtime::Task<std::vector<genesis::ValidatorInfo>> advance_evidence_validators(VornicBft& engine) {
  std::vector<genesis::ValidatorInfo> list;
  if (auto manager = validator::get_validator_set_manager(); manager && manager->cached_set) {
    auto set = co_await runtime::read_lock_with_timeout(*manager->cached_set, FINALITY_EVIDENCE_LOCK_TIMEOUT);
    if (set) list = (*set)->validators;
  }
  if (list.empty() && engine.validator_set) {
    auto set = co_await runtime::read_lock_with_timeout(*engine.validator_set, FINALITY_EVIDENCE_LOCK_TIMEOUT);
    if (set) list = (*set)->validators;
  }
  co_return list;
}

std::optional<Hash32> advance_decode_evidence_hash(const std::string& hash) {
  Bytes bytes;
  if (hash.size() == 64) {
    auto decoded = util::hex_decode(hash);
    if (!decoded) return std::nullopt;
    bytes = std::move(*decoded);
  } else {
    auto decoded = util::base58_decode(hash);
    if (!decoded) return std::nullopt;
    bytes = std::move(*decoded);
  }
  if (bytes.size() != 32) return std::nullopt;
  Hash32 out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// 64 hexadecimal digits that are not all zero: the only form the tower and the durable record
// take.
std::optional<Hash32> advance_finalizable_hash(const std::string& hash) {
  if (hash.size() != 64) return std::nullopt;
  Hash32 out{};
  if (!util::hex_decode_into(hash, out)) return std::nullopt;
  if (out == Hash32{}) return std::nullopt;
  return out;
}

std::uint64_t advance_chain_block_height() {
  auto state = blockchain::global_blockchain_state();
  if (!state) return 0;
  auto guard = state->try_read();
  if (!guard) return 0;
  std::uint64_t height = std::max((*guard)->highest_index, (*guard)->largest_indexed());
  for (const auto& block : (*guard)->chain) height = std::max(height, block.index);
  return height;
}

}  // namespace

runtime::Task<std::optional<std::uint64_t>> local_chain_tip_slot() {
  auto state = blockchain::global_blockchain_state();
  if (!state) co_return std::nullopt;
  auto guard = co_await runtime::read_lock_with_timeout(*state, FINALITY_TIP_LOCK_TIMEOUT);
  if (!guard || (*guard)->chain.empty()) co_return std::nullopt;
  co_return (*guard)->chain.back().slot;
}

runtime::Task<VoteEvidence> finality_vote_evidence(VornicBft& engine, std::uint64_t slot, std::string hash) {
  const std::vector<genesis::ValidatorInfo> validators = co_await advance_evidence_validators(engine);
  VoteEvidence evidence;
  for (const auto& v : validators) {
    evidence.total_stake = advance_saturating_add(evidence.total_stake, validator::stake_filter(v.stake));
  }
  const auto target = advance_decode_evidence_hash(hash);
  if (!target) co_return evidence;
  std::vector<SignedVote> votes;
  {
    auto pool = co_await runtime::read_lock_with_timeout(engine.vote_pool, FINALITY_EVIDENCE_LOCK_TIMEOUT);
    if (!pool) co_return evidence;
    if (auto it = (*pool)->find(slot); it != (*pool)->end()) votes = it->second;
  }
  std::set<Ed25519PublicKeyBytes> counted;
  for (const auto& vote : votes) {
    if (!vote.is_yes || vote.block_hash != *target) continue;
    if (!counted.insert(vote.validator).second) continue;
    auto it = std::find_if(validators.begin(), validators.end(),
                           [&vote](const genesis::ValidatorInfo& v) { return v.public_key == vote.validator; });
    if (it == validators.end()) continue;
    evidence.signed_stake = advance_saturating_add(evidence.signed_stake, validator::stake_filter(it->stake));
  }
  co_return evidence;
}

runtime::Task<std::optional<std::uint64_t>> record_finality_in_memory(VornicBft& engine, std::uint64_t slot,
                                                                      std::string hash) {
  {
    auto hashes = co_await engine.finalized_hash_by_slot.write();
    (*hashes)[slot] = hash;
  }
  {
    auto deferred = co_await engine.deferred_finalized_slots.write();
    deferred->erase(slot);
  }
  auto current = co_await engine.finalized_slot.write();
  if (slot <= *current) co_return std::nullopt;
  const std::uint64_t previous = *current;
  *current = slot;
  co_return previous;
}

std::atomic<std::uint64_t>& last_materialized_checkpoint_slot() {
  static std::atomic<std::uint64_t> marker{0};
  return marker;
}

void persist_materialized_checkpoint(std::uint64_t slot, const std::string& hash) {
  if (slot == 0 || hash.empty()) return;
  auto& marker = last_materialized_checkpoint_slot();
  std::uint64_t seen = marker.load();
  if (slot <= seen || (seen != 0 && slot - seen < MATERIALIZED_CHECKPOINT_EVERY_SLOTS)) return;
  if (auto current = load_finalized_checkpoint_file(); current && current->slot >= slot) {
    marker.store(current->slot);
    return;
  }
  if (!marker.compare_exchange_strong(seen, slot)) return;
  RecoveryCheckpoint checkpoint{slot, hash, advance_chain_block_height(), std::string(kMaterializedCheckpointSource)};
  if (auto st = store_finalized_checkpoint_file(checkpoint); !st) {
    VLOG_WARN(kEngineLogTarget, "[FINALIZE→BFT] Failed to persist materialized checkpoint slot {}: {}", slot, st.error());
  }
}

std::optional<RecoveryCheckpoint> load_finalized_checkpoint_file() {
  std::ifstream in(finalized_checkpoint_path(node::config_or_default()), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (!in.good() && !in.eof()) return std::nullopt;
  auto decoded = decode_recovery_checkpoint(text.str());
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

runtime::Task<bool> advance_bft_finalized_slot(VornicBft& engine, std::uint64_t slot, const std::string& hash_text,
                                               bool caller_claimed_quorum) {
  const std::string hash = hash_text;
  if (hash.empty()) co_return false;

  const std::optional<std::uint64_t> tip = co_await local_chain_tip_slot();
  if (tip && *tip < slot) {
    auto deferred = reconcile_finalized_fork(hash, engine, slot, *tip);
    const bool published = co_await std::move(deferred);
    co_return published;
  }
  const bool canonical = co_await check_finalized_on_canonical_chain(engine, hash, slot);
  if (!canonical) {
    std::uint64_t finalized = 0;
    {
      auto guard = co_await engine.finalized_slot.read();
      finalized = *guard;
    }
    const std::optional<std::uint64_t> tip_now = co_await local_chain_tip_slot();
    auto deferred = reconcile_finalized_fork(hash, engine, slot, tip_now.value_or(finalized));
    const bool published = co_await std::move(deferred);
    co_return published;
  }
  {
    std::uint64_t finalized = 0;
    {
      auto guard = co_await engine.finalized_slot.read();
      finalized = *guard;
    }
    if (slot > finalized) {
      const VoteEvidence evidence = co_await finality_vote_evidence(engine, slot, hash);
      const std::uint64_t threshold = two_thirds_threshold(evidence.total_stake);
      if (evidence.total_stake == 0 || evidence.signed_stake < threshold) {
        VLOG_WARN(kEngineLogTarget,
                  "[FINALITY QUORUM GATE] Refusing to advance finalized_slot to {} hash={}: Vornic signed-vote evidence "
                  "{}/{} < threshold {} (caller_claimed_quorum={})",
                  slot, hash_prefix(hash, 8), evidence.signed_stake, evidence.total_stake, threshold,
                  caller_claimed_quorum);
        co_return false;
      }
    }
  }
  // Only 32 bytes in hex that are not all zero reach the tower; refusing anything else here
  // keeps the durable record from running ahead of memory.
  const std::optional<Hash32> root = advance_finalizable_hash(hash);
  if (!root) {
    VLOG_ERROR(kEngineLogTarget, "[FINALITY TOWER] Invalid finalized hash encoding at slot {}", slot);
    co_return false;
  }

  auto commit = co_await engine.finality_commit_lock.write();
  std::uint64_t finalized = 0;
  {
    auto guard = co_await engine.finalized_slot.read();
    finalized = *guard;
  }
  if (slot > finalized) {
    if (engine.db) {
      std::shared_ptr<const storage::Database> db = engine.db;
      auto write = persist_finality_atomic(std::move(db), slot, hash);
      const Status written = co_await std::move(write);
      if (!written) {
        VLOG_ERROR(kEngineLogTarget,
                   "[FINALITY DURABILITY] Refusing to publish slot {} hash={} because atomic RocksDB persistence failed: {}",
                   slot, hash_prefix(hash, 12), written.error());
        co_return false;
      }
    } else {
      VLOG_DEBUG(kEngineLogTarget, "[FINALITY DURABILITY] Publishing slot {} in non-authoritative db=None instance", slot);
    }
  } else {
    std::optional<std::string> existing;
    {
      auto hashes = co_await engine.finalized_hash_by_slot.read();
      if (auto it = hashes->find(slot); it != hashes->end()) existing = it->second;
    }
    if (!existing && engine.db) {
      std::shared_ptr<const storage::Database> db = engine.db;
      auto read_job = [db, slot] { return storage::get_finalized_hash(*db, slot); };
      auto stored = co_await runtime::run_blocking(std::move(read_job));
      if (stored && *stored) existing = std::move(**stored);
    }
    if (existing && *existing != hash) {
      VLOG_ERROR(kEngineLogTarget,
                 "[FINALITY CONFLICT] Refusing conflicting hash at already-finalized slot {}: existing={} candidate={}", slot,
                 hash_prefix(*existing, 12), hash_prefix(hash, 12));
      co_return false;
    }
  }
  {
    auto tower = co_await engine.tower.write();
    if (auto st = tower->set_tower_finalized_root(slot, *root); !st) {
      VLOG_ERROR(kEngineLogTarget, "[FINALITY TOWER] Refusing tower root update for {}:{}: {}", slot,
                 hash_prefix(hash, 12), st.error());
      co_return false;
    }
  }
  auto record = record_finality_in_memory(engine, slot, hash);
  const std::optional<std::uint64_t> raised_from = co_await std::move(record);
  if (raised_from) {
    VLOG_DEBUG(kEngineLogTarget,
              "[FINALIZE→BFT] Advancing BFT finalized_slot {} → {} (Vornic proof revalidated; caller_claimed_quorum={})",
              *raised_from, slot, caller_claimed_quorum);
  }
  auto& registry = consensus::consensus_registry();
  registry.deliver_update_finalized_slot_and_hash(hash, slot);
  if (slot % CONSENSUS_PRUNE_EVERY_SLOTS == 0) registry.queue_prune_consensus_data(slot);
  auto write_checkpoint = [slot, hash] { persist_materialized_checkpoint(slot, hash); };  // file work: off the workers
  co_await runtime::run_blocking(std::move(write_checkpoint));
  co_return true;
}

}  // namespace velta::vornic
