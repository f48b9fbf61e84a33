#include "vornic/engine/vote_admission.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <vector>

#include "blockchain/finality/turbo_finality.hpp"
#include "blockchain/store/orphan_collector.hpp"
#include "consensus/slashing.hpp"
#include "consensus/vote_actor.hpp"
#include "crypto/blake3.hpp"
#include "crypto/ed25519.hpp"
#include "metrics/metrics.hpp"
#include "runtime/blocking_pool.hpp"
#include "storage/database.hpp"
#include "storage/proposed_blocks.hpp"
#include "storage/records.hpp"
#include "sync/slot_clock.hpp"
#include "tx_fabric/fabric.hpp"
#include "util/base58.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "util/throttle.hpp"
#include "vornic/consensus_config.hpp"
#include "vornic/engine/validator_set_manager.hpp"
#include "vornic/engine/vote_tasks.hpp"
#include "vornic/validator_directory.hpp"
#include "validator/stake.hpp"

namespace velta::vornic {
namespace {

using namespace std::chrono_literals;
using util::log::Level;

constexpr auto kAdmissionStakeReadTimeout = std::chrono::milliseconds(250);

// What the consensus manager made of a vote. Its answer carries only the confirmation flag,
// so Finalized never arises from it; finality stays with this engine.
enum class AdmissionManagerOutcome { Confirmed, Finalized, Other };

AdmissionManagerOutcome admission_manager_outcome(bool confirmed) {
  return confirmed ? AdmissionManagerOutcome::Confirmed : AdmissionManagerOutcome::Other;
}

std::string admission_optional_text(std::optional<std::uint64_t> value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

// The validators the committee is drawn from: the manager's cached set, else the engine's.
runtime::Task<std::uint64_t> admission_committee_total(VornicBft& engine) {
  if (auto manager = get_validator_set_manager()) {
    const std::size_t cached = co_await manager->cached_validator_count();
    if (cached != 0) co_return cached;
  }
  auto set = co_await engine.validator_set->read();
  co_return set->validators.size();
}

}  // namespace

std::uint64_t wall_clock_vote_limit_at(std::uint64_t genesis_us, std::uint64_t now_us, std::uint64_t slot_ms) {
  if (genesis_us >= now_us) return kWallClockVoteLead;
  const std::uint64_t elapsed_ms = (now_us - genesis_us) / 1000;
  return elapsed_ms / std::max<std::uint64_t>(slot_ms, 1) + kWallClockVoteLead;
}

std::optional<std::uint64_t> wall_clock_vote_limit() {
  auto genesis = sync::genesis_time_us();
  auto now = sync::wall_clock_us();
  if (!genesis || !now) return std::nullopt;
  return wall_clock_vote_limit_at(*genesis, *now, sync::slot_duration_ms());
}

std::uint64_t admission_slot_limit(std::optional<std::uint64_t> wall_limit, std::uint64_t current_slot) {
  if (wall_limit) return *wall_limit;
  return current_slot > std::numeric_limits<std::uint64_t>::max() - kAdmissionSlotLead
             ? std::numeric_limits<std::uint64_t>::max()
             : current_slot + kAdmissionSlotLead;
}

bool in_vote_committee(std::uint64_t slot, const Ed25519PublicKeyBytes& validator, std::uint64_t total,
                       std::uint64_t max) {
  if (total <= max) return true;
  std::array<std::uint8_t, 40> input{};
  for (int i = 0; i < 8; ++i) input[i] = static_cast<std::uint8_t>(slot >> (8 * i));
  std::copy(validator.begin(), validator.end(), input.begin() + 8);
  const Hash32 digest = crypto::blake3(input);
  std::uint64_t h = 0;
  for (int i = 7; i >= 0; --i) h = (h << 8) | digest[static_cast<std::size_t>(i)];
  return h % total < max;
}

std::optional<blockchain::TurboVote> admission_turbo_vote(const SignedVote& vote) {
  if (!vote.bls_signature || vote.bls_signature->size() != blockchain::BlsSignatureBytes{}.size() || !vote.bls_pubkey) {
    return std::nullopt;
  }
  auto key = blockchain::BlsPublicKey::decode(*vote.bls_pubkey);
  if (!key) return std::nullopt;
  blockchain::TurboVote turbo;
  turbo.block_hash = vote.block_hash;
  turbo.parent_hash = vote.parent_hash;
  std::copy(vote.validator.begin(), vote.validator.end(), turbo.validator.begin());
  std::copy(vote.bls_signature->begin(), vote.bls_signature->end(), turbo.bls_signature.begin());
  turbo.timestamp_ns = static_cast<u128>(vote.timestamp) * 1'000'000;
  turbo.slot = vote.slot;
  turbo.epoch = vote.slot / blockchain::kTurboSlotsPerEpoch;
  turbo.bls_pubkey = std::move(*key);
  turbo.is_yes = vote.is_yes ? 1 : 0;
  return turbo;
}

BlsBinding verify_bls_binding(ByteView bls_pubkey_sig, const Ed25519PublicKeyBytes& validator, ByteView bls_pubkey) {
  if (bls_pubkey_sig.size() != 64 || (bls_pubkey_sig[63] & 0xE0) != 0) return BlsBinding::NoSignature;
  return crypto::ed25519_verify(validator, bls_pubkey, bls_pubkey_sig) ? BlsBinding::Verified : BlsBinding::Failed;
}

runtime::Task<std::uint64_t> lookup_validator_stake(VornicBft& engine, const Ed25519PublicKeyBytes& validator) {
  co_return co_await validator::lookup_validator_stake(engine.validator_set.get(), validator);
}

runtime::Task<void> mark_confirmed_receipts(std::uint64_t slot, const std::string& hash_text) {
  VLOG_DEBUG(kEngineLogTarget, "[VORNIC] Slot {} CONFIRMED (hash: {}). Updating TxFabric receipts...", slot,
             hash_prefix(hash_text, 8));
  auto fabric = tx_fabric::global_tx_fabric();
  if (!fabric) co_return;
  auto proposed = co_await storage::PROPOSED_BLOCKS().read();
  auto it = proposed->find(slot);
  if (it == proposed->end()) co_return;
  for (const auto& block : it->second) {
    if (block.hash != hash_text) continue;
    std::vector<std::string> hashes;
    hashes.reserve(block.transactions.size());
    for (const auto& tx : block.transactions) hashes.push_back(tx.tx_hash);
    tx_fabric::fabric_receipt_notice(*fabric, hashes, "confirmed");
    VLOG_TRACE(kEngineLogTarget, "[TX_FABRIC] Marked {} TXs as Confirmed for slot {}", hashes.size(), slot);
  }
}

runtime::Task<void> slash_validator(std::string validator_id) {
  (void)validator_id;
  co_return;
}

runtime::Task<Result<VoteAdmission>> process_vote(VornicBft& engine, SignedVote vote, std::string source) {
  const std::uint64_t slot = vote.slot;

  // 1. Ancient gate: no cryptography for votes far below finality.
  const auto cutoff = blockchain::ancient_ingest_cutoff(metrics::metric_cells().local_latest_slot.load(),
                                                        metrics::metric_cells().finalized_slot.load());
  if (cutoff && slot < *cutoff) {
    VLOG_THROTTLED_SUFFIX(Level::debug, kEngineLogTarget, "ancient_vote_gate", 5s,
                          "[throttled] 🛡️ [ANCIENT GATE] Dropping vote slot={} from source={} — below finality cutoff {}{}",
                          slot, source, *cutoff);
    co_return VoteAdmission::AncientDropped;
  }

  // 2. Signature.
  if (!verify_vote_signature(vote)) {
    VLOG_WARN(kEngineLogTarget, "[VORNIC] Rejecting vote with invalid signature: slot={} source={}", slot, source);
    co_return Err("invalid vote signature");
  }

  // 3. Admission window.
  const auto wall_limit = wall_clock_vote_limit();
  const std::uint64_t current = engine.current_slot->load();
  if (slot > admission_slot_limit(wall_limit, current)) {
    VLOG_WARN(kEngineLogTarget, "[VORNIC] Rejecting future/skewed vote: slot={} current={} wall_max={} source={}", slot,
              current, admission_optional_text(wall_limit), source);
    co_return Err("vote slot exceeds the authenticated admission window");
  }

  // 4. Identity.
  const std::string id = util::base58_encode(vote.validator);
  const bool genesis = is_genesis_validator(id);
  VLOG_DEBUG(kEngineLogTarget, "[DEBUG-VOTE] Processing vote from {} for slot {} (genesis_validator={}, source={})",
             hash_prefix(id, 12), slot, genesis, source);
  if (!genesis) {
    VLOG_DEBUG(kEngineLogTarget,
               "[GHOST VOTE] Vote from {} is NOT a genesis validator — will have minimal/zero stake weight in finalization",
               hash_prefix(id, 12));
  }

  // 5. Stake.
  const std::uint64_t stake = co_await lookup_validator_stake(engine, vote.validator);
  if (stake == 0) {
    VLOG_THROTTLED(Level::warn, kEngineLogTarget, "process_vote_reject_no_consensus_stake", 30s,
                   "[VORNIC] Rejecting vote from non-consensus identity {} for slot {} (stake=0, source={})",
                   hash_prefix(id, 12), slot, source);
    co_return Err("non-consensus voter has zero eligible stake");
  }

  // 6. Committee.
  const std::uint64_t max = committee_max_validators();
  const std::uint64_t total = co_await admission_committee_total(engine);
  if (!in_vote_committee(slot, vote.validator, total, max)) {
    VLOG_TRACE(kEngineLogTarget, "[COMMITTEE] validator {} not in committee for slot {} (total={}, max={}) - dropped",
               hash_prefix(id, 12), slot, total, max);
    co_return VoteAdmission::NotInCommittee;
  }

  // 7. Durable write, before the pool: a duplicate rewrites the same key.
  if (engine.db) {
    auto write_vote = [db = engine.db, vote]() -> Status { return storage::store_finality_vote(*db, vote); };
    auto stored = co_await runtime::run_blocking(std::move(write_vote));
    if (!stored) {
      VLOG_ERROR(kEngineLogTarget, "[VOTE DB] Refusing non-durable vote for slot {} from {}: {}", slot,
                 hash_prefix(id, 12), stored.error());
      co_return Err(fmt::format("failed to durably persist finality vote: {}", stored.error()));
    }
  }

  // 8. Pool: the write lock is held from the look-up to the append.
  {
    auto pool = co_await engine.vote_pool.write();
    auto& votes = (*pool)[slot];
    auto same = std::find_if(votes.begin(), votes.end(),
                             [&](const SignedVote& held) { return held.validator == vote.validator; });
    if (same != votes.end()) {
      if (same->block_hash == vote.block_hash) co_return VoteAdmission::Duplicate;
      VLOG_WARN(kEngineLogTarget, "EQUIVOCATION DETECTED: Validator {} voted twice for slot {} with DIFFERENT HASHES!", id,
                slot);
      if (engine.equivocation_reports.first_report(vote.validator, slot, vote.block_hash)) {
        spawn_engine_task(engine, slash_validator(id));
      }
      co_return Err("Equivocation detected");
    }
    votes.push_back(vote);
  }

  // 9. Slashing detector.
  const std::string hash_text = util::hex_encode(vote.block_hash);
  const std::string parent_text = util::hex_encode(vote.parent_hash);
  const std::string signature_text = util::base58_encode(vote.signature);
  const std::uint64_t source_slot = slot == 0 ? 0 : slot - 1;
  consensus::slashing_process_vote(vote.validator, slot, hash_text, parent_text, signature_text, source_slot, slot);

  // 10. Turbo hand-off.
  if (vote.bls_signature && vote.bls_pubkey && vote.bls_pubkey_sig && vote.bls_pubkey->size() == 48) {
    if (verify_bls_binding(*vote.bls_pubkey_sig, vote.validator, *vote.bls_pubkey) != BlsBinding::Verified) {
      VLOG_WARN(kEngineLogTarget, "[TURBO FINALITY] unbound/invalid bls_pubkey from {}; skipping BLS (ed25519 unaffected)",
                id);
    } else if (auto turbo = admission_turbo_vote(vote)) {
      if (auto turbo_engine = blockchain::get_turbo_finality()) {
        spawn_engine_task(engine, blockchain::admission_turbo_task(std::move(*turbo), std::move(turbo_engine)));
      }
    }
  }

  // 11. Forwarding gate.
  if (!engine.admission_forwarding) co_return VoteAdmission::Accepted;

  // 12. Vote credit.
  if (engine.db) spawn_engine_task(engine, vote_credit_task(hash_text, slot, vote.validator, engine.db));

  // 13. Canonical check: the vote is forwarded either way.
  const bool materialized = co_await check_finalized_on_canonical_chain(engine, hash_text, slot);
  if (!materialized) {
    VLOG_DEBUG(kEngineLogTarget, "[VOTE CM] Forwarding buffered vote for slot {} hash {} before local materialization",
               slot, hash_prefix(hash_text, 12));
  }

  // 14. Consensus manager.
  consensus::VoteSubmission submission;
  submission.block_hash = hash_text;
  submission.validator = parent_text;  // the manager keeps this text in the parent's place
  submission.signature = signature_text;
  submission.validator_key = vote.validator;
  submission.slot = slot;
  submission.stake = stake;
  submission.source_slot = source_slot;
  submission.target_slot = slot;
  auto answer = co_await consensus::consensus_registry().submit_vote_to_actor(std::move(submission));
  if (!answer) {
    VLOG_WARN(kEngineLogTarget, "[VORNIC] consensus_manager.process_vote failed for slot {}: {}", slot, answer.error());
    co_return VoteAdmission::Accepted;
  }
  switch (admission_manager_outcome(*answer)) {
    case AdmissionManagerOutcome::Finalized:
      VLOG_ERROR(kEngineLogTarget,
                 "[SINGLE FINALITY ENGINE] Ignoring unexpected Finalized result from ConsensusManager for slot {}; Vornic "
                 "remains authoritative",
                 slot);
      break;
    case AdmissionManagerOutcome::Confirmed:
      co_await mark_confirmed_receipts(slot, hash_text);
      break;
    case AdmissionManagerOutcome::Other:
      break;
  }
  co_return VoteAdmission::Accepted;
}

}  // namespace velta::vornic
