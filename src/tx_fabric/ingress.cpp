#include "tx_fabric/ingress.hpp"

#include <cmath>
#include <limits>

#include <fmt/core.h>

#include "blockchain/state/chain_state.hpp"
#include "blockchain/tx_canonical_limits.hpp"
#include "sharding/cross_shard.hpp"
#include "storage/block_lookup.hpp"
#include "storage/database.hpp"
#include "transaction/canonical.hpp"
#include "transaction/signature.hpp"
#include "tx_fabric/recipient_rule.hpp"
#include "util/clock.hpp"
#include "util/env.hpp"
#include "util/log.hpp"

namespace velta::tx_fabric {
namespace {

using transaction::Transaction;
using transaction::TransactionType;

constexpr std::string_view kFabricIngestLogTarget = "velta_blockchain::tx_fabric";
constexpr std::uint64_t kIngestSizeBase = 256;
constexpr std::uint64_t kIngestMaxSize = 12'320;
// Capacity and lane failures of one return call that are logged one by one.
constexpr std::uint64_t kReturnLoggedFailures = 3;

std::uint64_t ingress_saturate_u64(u128 v) {
  return v > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                       : static_cast<std::uint64_t>(v);
}

bool ingress_is_evm(const Transaction& tx) {
  return tx.transaction_type == TransactionType::EvmTransfer || tx.transaction_type == TransactionType::EvmContract;
}

std::string overload_text(const Transaction& tx, const ClaimReservation& r) {
  return fmt::format("transaction fabric overloaded: pending {} capacity {} reached (current {})",
                     is_system_transaction(tx) ? "system" : "non-system", r.capacity, r.depth);
}

void record_audit(TxFabric& f, const Transaction& tx, std::uint64_t slot) {
  if (tx.transaction_type != TransactionType::Transfer) return;
  if (!sharding::cross_shard_pair(f.shard_count, tx.from, tx.to).first) return;
  f.cross_shard.record_cross_shard_transfer(tx.from, tx.to, ingress_saturate_u64(tx.amount), slot, "", tx.tx_hash);
}

LaneSet& lanes_of_sender(TxFabric& f, const Transaction& tx) {
  LaneSet* set = f.shard_lanes(sharding::shard_of(tx.from, f.shard_count));
  return set != nullptr ? *set : f.main_lanes;
}

}  // namespace

std::uint64_t compact_tx_activation_slot() {
  return util::env_unsigned<std::uint64_t>("VELTA_COMPACT_TX_ACTIVATION_SLOT", std::numeric_limits<std::uint64_t>::max(),
                                           util::Trim::yes);
}

bool compact_signing_active(std::uint64_t slot) {
  const std::uint64_t from = compact_tx_activation_slot();
  return from != std::numeric_limits<std::uint64_t>::max() && slot >= from;
}

std::optional<std::uint64_t> database_anchor_slot(const storage::Database& db, std::string_view hash_hex) {
  auto block = storage::get_block_by_hash(db, hash_hex);
  if (!block) return std::nullopt;
  return block->slot;
}

blockchain::ChainStateSlots chain_state_slots(const blockchain::Blockchain& state) {
  blockchain::ChainStateSlots slots;
  slots.latest_slot = state.current_slot;
  slots.finalized_slot = state.finalized_slot;
  if (!state.chain.empty()) slots.last_block_slot = state.chain.back().slot;
  return slots;
}

std::optional<blockchain::ChainStateSlots> chain_state_slots_now(runtime::RwLock<blockchain::Blockchain>& chain) {
  auto guard = chain.try_read();
  if (!guard) return std::nullopt;
  return chain_state_slots(**guard);
}

std::optional<std::uint64_t> chain_anchor_slot_now(runtime::RwLock<blockchain::Blockchain>& chain,
                                                   std::string_view hash_hex) {
  auto guard = chain.try_read();
  if (!guard) return std::nullopt;
  const auto& blocks = (*guard)->chain;
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
    if (it->hash == hash_hex) return it->slot;
  }
  return std::nullopt;
}

IngestEnvironment process_ingest_environment() {
  IngestEnvironment env;
  env.database_ready = [] { return storage::GLOBAL_DATABASE.is_set(); };
  env.try_chain_slots = []() -> std::optional<blockchain::ChainStateSlots> {
    auto chain = blockchain::global_blockchain_state();
    return chain ? chain_state_slots_now(*chain) : std::nullopt;
  };
  env.chain_anchor = [](std::string_view hash_hex) -> std::optional<std::uint64_t> {
    auto chain = blockchain::global_blockchain_state();
    return chain ? chain_anchor_slot_now(*chain, hash_hex) : std::nullopt;
  };
  env.database_anchor = [](std::string_view hash_hex) -> std::optional<std::uint64_t> {
    const auto* db = storage::GLOBAL_DATABASE.get();
    if (db == nullptr || !*db) return std::nullopt;
    return database_anchor_slot(**db, hash_hex);
  };
  env.evm_check = [](const Transaction& tx) { return verify_evm_wrapper(tx); };
  return env;
}

std::uint64_t hotspot_required_fee(const FabricConfig& config, std::uint32_t h) {
  const double over = static_cast<double>(h) - static_cast<double>(config.soft_contention_limit);
  const double required = std::round(static_cast<double>(config.min_fee) * (over * config.surcharge_per_contention + 1.0));
  if (!(required > 0.0)) return 0;
  if (required >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(required);
}

namespace {

// fabric_ingest; `hash_canonical`: tx_hash is already the canonical hash, so it is not
// computed again.
AdmissionResult<AdmittedTx> ingest_into_lanes(Transaction tx, std::uint64_t slot, bool verified, TxFabric& f,
                                              LaneSet& lanes, bool hash_canonical) {
  f.counters.total_submitted.fetch_add(1);
  auto refuse = [&f](std::string text,
                     AdmissionError::Kind kind = AdmissionError::Kind::Rejected) -> AdmissionResult<AdmittedTx> {
    f.counters.total_rejected.fetch_add(1);
    return Err(AdmissionError{kind, std::move(text)});
  };
  auto duplicate = [&f]() -> AdmissionResult<AdmittedTx> {
    f.counters.total_rejected_dup.fetch_add(1);
    return Err(AdmissionError::duplicate("duplicate tx"));
  };

  if (!verified && !hash_canonical) {
    std::string canonical = transaction::canonical_tx_hash(tx);
    if (canonical != tx.tx_hash) {
      VLOG_DEBUG(kFabricIngestLogTarget, "[TxFabric] Normalized caller-provided tx_hash from '{}' to '{}'", tx.tx_hash,
                 canonical);
      tx.tx_hash = std::move(canonical);
    }
  }
  if (auto limits = blockchain::check_tx_canonical_limits(tx); !limits) return refuse(limits.error().to_string());
  if (auto recipient = recipient_refusal(tx)) return refuse(std::move(*recipient));
  if (kIngestSizeBase + tx.from.size() + tx.to.size() + tx.signature.size() > kIngestMaxSize) {
    return refuse("tx exceeds max size");
  }
  if (tx.fee < f.config.min_fee) {
    return refuse(fmt::format("fee {} below minimum {}", tx.fee, f.config.min_fee), AdmissionError::Kind::Overloaded);
  }
  if (!verified) {
    if (!f.env.database_ready || !f.env.database_ready()) {
      return refuse("ingress unavailable: database not initialized");
    }
    auto chain = f.env.try_chain_slots ? f.env.try_chain_slots() : std::nullopt;
    blockchain::RecentBlockhashContext window;
    window.current_slot = blockchain::admission_anchor_slot(slot, chain);
    window.chain = f.env.chain_anchor;
    window.database = f.env.database_anchor;
    if (auto ok = blockchain::validate_recent_blockhash(tx, window, false); !ok) return refuse(ok.error().to_string());
  }
  if (f.dedup.is_duplicate_transaction(tx.tx_hash)) return duplicate();
  if (!verified) {
    Status sig = ingress_is_evm(tx) ? (f.env.evm_check ? f.env.evm_check(tx) : Status(Err("no EVM check")))
                                    : transaction::verify_native_signature(tx, compact_signing_active(slot));
    if (!sig) return refuse("signature verification failed");
  }

  const LanePlacement place = lane_placement(tx);
  const double score = fabric_score(tx, place.base_score);
  AccountAccess access = build_account_access(tx);
  const std::uint32_t h = f.contention.contention_of(access);
  if (h > f.config.soft_contention_limit) {
    const std::uint64_t required = hotspot_required_fee(f.config, h);
    if (tx.fee < required) {
      return refuse(fmt::format("hotspot surcharge: contention={} requires fee >= {} (got {})", h, required, tx.fee),
                    AdmissionError::Kind::Overloaded);
    }
  }
  if (h > f.config.hard_contention_limit) {
    return refuse(fmt::format("hotspot hard reject: contention {} exceeds hard limit {}", h, f.config.hard_contention_limit),
                  AdmissionError::Kind::Overloaded);
  }

  FabricEntry entry;
  entry.access = std::move(access);
  entry.tx = std::move(tx);
  entry.status = TxStatus{TxStatusKind::Pending, {}};
  entry.score = score;
  entry.admitted_at = util::unix_seconds();
  entry.admitted_slot = slot;
  entry.seq = f.admission_seq.fetch_add(1);
  entry.priority_class = place.priority_class;
  entry.lane = place.lane;
  const std::string tx_hash = entry.tx.tx_hash;

  if (!f.dedup.dedup_try_mark(tx_hash)) return duplicate();
  f.contention.contention_acquire(entry.access);
  f.receipt_set(tx_hash, TxStatus{TxStatusKind::Pending, {}});

  auto inserted = lanes.lane(place.lane).lane_insert(std::move(entry));
  if (!inserted) {
    f.dedup.dedup_release(tx_hash);
    f.contention.contention_release(entry.access);  // a refused entry is left whole
    f.receipt_set(tx_hash, TxStatus::rejected(inserted.error()));
    f.counters.total_rejected.fetch_add(1);
    VLOG_WARN(kFabricIngestLogTarget, "[Fabric] rejected tx {}: {}", tx_hash, inserted.error());
    return Err(AdmissionError::rejected(std::move(inserted).error()));
  }
  // An evicted entry leaves the fabric: its write counts go with it.
  if (*inserted) f.contention.contention_release((*inserted)->access);
  f.counters.total_admitted.fetch_add(1);
  f.lane_admissions_bump(place.lane);
  VLOG_DEBUG(kFabricIngestLogTarget, "[Fabric] admitted tx {} → lane {}", tx_hash, lane_name(place.lane));
  return AdmittedTx{tx_hash, score, place.lane};
}

}  // namespace

AdmissionResult<AdmittedTx> fabric_ingest(Transaction tx, std::uint64_t slot, bool verified, TxFabric& f,
                                          LaneSet& lanes) {
  return ingest_into_lanes(std::move(tx), slot, verified, f, lanes, false);
}

AdmissionResult<AdmittedTx> fabric_admit_transaction(TxFabric& f, Transaction tx, std::uint64_t anchor,
                                                     bool verified, bool audit) {
  tx.tx_hash = transaction::canonical_tx_hash(tx);
  auto table = f.claims_for(tx);
  const ClaimReservation r = table->claim_reserve(tx.tx_hash, f.capacity_for(tx), claim_expiry_slot(tx, anchor));
  if (r.outcome == ClaimOutcome::Overloaded) {
    f.counters.total_submitted.fetch_add(1);
    f.counters.total_rejected.fetch_add(1);
    return Err(AdmissionError::overloaded(overload_text(tx, r)));
  }
  if (r.outcome == ClaimOutcome::Duplicate) {
    f.counters.total_submitted.fetch_add(1);
    f.counters.total_rejected_dup.fetch_add(1);
    return Err(AdmissionError::duplicate("duplicate tx"));
  }
  if (audit) {
    std::lock_guard lock(f.cross_shard_mutex);
    record_audit(f, tx, anchor);
  }
  const std::string tx_hash = tx.tx_hash;
  LaneSet& lanes = lanes_of_sender(f, tx);
  auto admitted = ingest_into_lanes(std::move(tx), anchor, verified, f, lanes, true);
  if (!admitted) f.claim_release_any(tx_hash);
  return admitted;
}

void shard_fabric_enqueue(TxFabric& f, std::vector<Transaction> txs, std::uint64_t slot) {
  const std::uint64_t n = txs.size();
  const std::uint64_t base = f.admission_seq.fetch_add(n);
  std::uint64_t failures = 0;
  std::uint64_t returned = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    Transaction& tx = txs[i];
    tx.tx_hash = transaction::canonical_tx_hash(tx);
    const LanePlacement place = lane_placement(tx);
    auto table = f.claims_for(tx);
    if (!table->contains(tx.tx_hash)) {
      const ClaimReservation r = table->claim_reserve(tx.tx_hash, f.capacity_for(tx), claim_expiry_slot(tx, slot));
      if (r.outcome == ClaimOutcome::Overloaded) {
        std::string text = overload_text(tx, r);
        f.receipt_set(tx.tx_hash, TxStatus::rejected(text));
        f.counters.total_rejected.fetch_add(1);
        if (++failures <= kReturnLoggedFailures) {
          VLOG_WARN(kFabricIngestLogTarget, "[FABRIC RETURN] Capacity reservation failed: {}", text);
        }
        continue;
      }
    }
    FabricEntry entry;
    entry.access = build_account_access(tx);
    entry.score = fabric_score(tx, place.base_score);
    entry.admitted_at = util::unix_seconds();
    entry.admitted_slot = slot;
    entry.seq = base + i;
    entry.priority_class = place.priority_class;
    entry.lane = place.lane;
    const std::string tx_hash = tx.tx_hash;
    LaneSet& lanes = lanes_of_sender(f, tx);
    entry.tx = std::move(tx);
    f.dedup.dedup_mark(tx_hash);
    f.contention.contention_acquire(entry.access);
    f.receipt_set(tx_hash, TxStatus{TxStatusKind::Pending, {}});
    auto inserted = lanes.lane(place.lane).lane_insert(std::move(entry));
    if (inserted) {
      if (*inserted) f.contention.contention_release((*inserted)->access);
      ++returned;
      continue;
    }
    table->claim_release(tx_hash);
    f.dedup.dedup_release(tx_hash);
    f.contention.contention_release(entry.access);  // a refused entry is left whole
    f.receipt_set(tx_hash, TxStatus::rejected(inserted.error()));
    if (++failures <= kReturnLoggedFailures) {
      VLOG_WARN(kFabricIngestLogTarget, "[FABRIC RETURN] Lane insert failed: {}", inserted.error());
    }
  }
  if (n > 0) {
    VLOG_WARN(kFabricIngestLogTarget, "[FABRIC RETURN] Returned {}/{} overflow TXs (slot={}, rejected={})", returned, n, slot,
              failures);
  }
}

void audit_cross_shard_batch(TxFabric& f, const std::vector<Transaction>& txs, std::uint64_t slot) {
  std::lock_guard lock(f.cross_shard_mutex);
  for (const auto& tx : txs) record_audit(f, tx, slot);
}

}  // namespace velta::tx_fabric
