#include "tx_fabric/fabric.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_set>

#include "transaction/canonical.hpp"
#include "tx_fabric/ingress.hpp"
#include "util/clock.hpp"
#include "util/env.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "util/saturating.hpp"

namespace velta::tx_fabric {
namespace {

constexpr std::string_view kFabricLogTarget = "velta_blockchain::tx_fabric";

std::map<std::uint16_t, std::unique_ptr<LaneSet>> fabric_make_shards(const FabricConfig& config,
                                                                      const FabricSizing& sizing,
                                                                      const std::shared_ptr<ClaimTable>& system,
                                                                      const std::shared_ptr<ClaimTable>& non_system) {
  std::map<std::uint16_t, std::unique_ptr<LaneSet>> shards;
  for (std::uint16_t s = 0; s < kFabricShardCount; ++s) {
    shards.emplace(s, std::make_unique<LaneSet>(sizing.lane_capacity, config.per_sender_cap, system, non_system));
  }
  return shards;
}

std::uint64_t fabric_now_us() {
  auto since = util::wall_now().time_since_epoch();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

// First 16 characters of the tx_hash read as 8 bytes, little-endian; 0 when not hex.
std::uint64_t drain_hash_prefix(const std::string& tx_hash) {
  if (tx_hash.size() < 16) return 0;
  std::array<std::uint8_t, 8> b{};
  if (!util::hex_decode_into(std::string_view(tx_hash).substr(0, 16), b)) return 0;
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[static_cast<std::size_t>(i)];
  return v;
}

double drain_effective_score(const FabricEntry& e) {
  return e.score * (1.0 - std::min(static_cast<double>(e.access.conflict_count) * 0.001, 0.5));
}

// Forms one shard's microbatches for `share` entries and appends their entries to `out`;
// answers the number of microbatches formed.
std::uint64_t drain_shard_share(TxFabric& f, LaneSet& set, std::uint64_t share, std::uint64_t slot,
                                std::vector<FabricEntry>& out) {
  const std::uint64_t m = std::max<std::uint64_t>(1, f.config.microbatch_count);
  const std::uint64_t per_batch = std::max<std::uint64_t>(1, (share + m - 1) / m);
  auto ready = [&](const FabricEntry& e) { return entry_ready(f, e, slot); };
  std::uint64_t taken = 0;
  std::uint64_t formed = 0;
  for (std::uint64_t b = 0; b < m; ++b) {
    if (taken >= share) break;
    const std::uint64_t w = std::min(share - taken, per_batch);
    std::vector<FabricEntry> batch;
    const auto quotas = lane_quotas(w);
    for (std::size_t l = 0; l < kLaneCount; ++l) {
      const std::uint64_t room = w - batch.size();
      if (room == 0) break;
      LaneQueue& lane = set.lane(static_cast<FabricLane>(l));
      const std::uint64_t want = std::min<std::uint64_t>({lane.size(), quotas[l], room});
      if (want == 0) continue;
      for (auto& e : lane.lane_pop_ready(want, ready)) batch.push_back(std::move(e));
    }
    for (std::size_t l = 0; l < kLaneCount && batch.size() < w; ++l) {
      LaneQueue& lane = set.lane(static_cast<FabricLane>(l));
      const std::uint64_t want = std::min<std::uint64_t>(lane.size(), w - batch.size());
      if (want == 0) continue;
      for (auto& e : lane.lane_pop_ready(want, ready)) batch.push_back(std::move(e));
    }
    taken += batch.size();
    ++formed;
    for (auto& e : batch) out.push_back(std::move(e));
  }
  return formed;
}

// Steps 3 to 6 of a drain: the deterministic order and the bookkeeping of drained entries.
std::vector<FabricEntry> drain_finish(TxFabric& f, std::vector<FabricEntry> drained, std::uint64_t microbatches,
                                      ByteView seed_key, std::uint64_t slot) {
  const std::uint64_t seed = drain_order_seed(seed_key, slot);
  std::stable_sort(drained.begin(), drained.end(), [seed](const FabricEntry& a, const FabricEntry& b) {
    const bool a_sys = a.lane == FabricLane::System;
    const bool b_sys = b.lane == FabricLane::System;
    if (a_sys != b_sys) return a_sys;
    if (a.priority_class != b.priority_class) return a.priority_class > b.priority_class;
    if (auto c = std::strong_order(drain_effective_score(a), drain_effective_score(b)); c != 0) return c > 0;
    const std::uint64_t pa = drain_hash_prefix(a.tx.tx_hash) ^ seed;
    const std::uint64_t pb = drain_hash_prefix(b.tx.tx_hash) ^ seed;
    if (pa != pb) return pa < pb;
    return a.seq < b.seq;
  });
  for (const auto& e : drained) {
    f.receipt_set(e.tx.tx_hash, TxStatus{TxStatusKind::Scheduled, {}});
    f.contention.contention_release(e.access);
    f.dedup.forget_seen(e.tx.tx_hash);
  }
  f.counters.total_scheduled.fetch_add(drained.size());
  f.counters.total_microbatches_built.fetch_add(microbatches);
  return drained;
}

std::vector<transaction::Transaction> drain_transactions_of(std::vector<FabricEntry>& entries) {
  std::vector<transaction::Transaction> txs;
  txs.reserve(entries.size());
  for (auto& e : entries) txs.push_back(std::move(e.tx));
  return txs;
}

std::mutex g_fabric_global_mutex;
std::shared_ptr<TxFabric> g_fabric_global;

}  // namespace

// ---- TxFabric ----------------------------------------------------------------------------------

TxFabric::TxFabric(FabricConfig config_, FabricSizing sizing_, IngestEnvironment env_)
    : config(config_),
      sizing(sizing_),
      env(std::move(env_)),
      main_lanes(sizing.lane_capacity, config.per_sender_cap, system_claims, non_system_claims),
      cross_shard(kFabricShardCount, sizing.outbox_capacity),
      dedup(sizing.dedup),
      shards(fabric_make_shards(config, sizing, system_claims, non_system_claims)) {}

LaneSet* TxFabric::shard_lanes(std::uint16_t shard) const {
  auto it = shards.find(shard);
  return it == shards.end() ? nullptr : it->second.get();
}

std::vector<LaneSet*> TxFabric::all_lane_sets() const {
  std::vector<LaneSet*> sets{const_cast<LaneSet*>(&main_lanes)};
  for (const auto& [id, set] : shards) sets.push_back(set.get());
  return sets;
}

bool TxFabric::claim_release_any(const std::string& tx_hash) {
  return non_system_claims->claim_release(tx_hash) || system_claims->claim_release(tx_hash);
}

std::shared_ptr<TxFabric> tx_fabric_new(FabricConfig config, FabricSizing sizing, IngestEnvironment env) {
  return std::make_shared<TxFabric>(config, std::move(sizing), std::move(env));
}

std::uint64_t fabric_pending_capacity_from_text(const std::optional<std::string>& text, std::uint64_t fallback,
                                                std::uint64_t bound) {
  if (!text) return fallback;
  auto v = util::parse_unsigned_u64(util::trim_white_space(*text));
  std::uint64_t value = v && *v != 0 ? *v : fallback;
  return std::min(value, bound);
}

FabricConfig fabric_config_from_env() {
  FabricConfig c;
  c.max_pending_non_system = fabric_pending_capacity_from_text(util::env_text("VELTA_FABRIC_MAX_PENDING_NON_SYSTEM"),
                                                               c.max_pending_non_system, kMaxPendingNonSystemBound);
  c.max_pending_system = fabric_pending_capacity_from_text(util::env_text("VELTA_FABRIC_MAX_PENDING_SYSTEM"),
                                                           c.max_pending_system, kMaxPendingSystemBound);
  return c;
}

bool init_tx_fabric(std::shared_ptr<TxFabric> fabric) {
  std::lock_guard lock(g_fabric_global_mutex);
  if (g_fabric_global) {
    VLOG_WARN(kFabricLogTarget, "[TxFabric] Global fabric already initialized — ignoring duplicate init");
    return false;
  }
  g_fabric_global = std::move(fabric);
  return true;
}

std::shared_ptr<TxFabric> global_tx_fabric() {
  std::lock_guard lock(g_fabric_global_mutex);
  return g_fabric_global;
}

void fabric_inflight_insert(TxFabric& f, const std::string& tx_hash) { f.in_flight.try_insert(tx_hash, 0); }
void fabric_inflight_remove(TxFabric& f, const std::string& tx_hash) { f.in_flight.erase(tx_hash); }
void fabric_enter_admission(TxFabric& f) { f.admissions_in_progress.fetch_add(1); }
void fabric_leave_admission(TxFabric& f) {
  std::uint64_t seen = f.admissions_in_progress.load();
  while (seen > 0 && !f.admissions_in_progress.compare_exchange_weak(seen, seen - 1)) {
  }
}

// ---- Queries ---------------------------------------------------------------------------------------

std::size_t fabric_pending_total(const TxFabric& f) {
  std::size_t n = 0;
  for (const LaneSet* set : f.all_lane_sets()) n += set->pending();
  return n;
}

std::array<LaneFill, kLaneCount> lane_fill(const LaneSet& set) {
  std::array<LaneFill, kLaneCount> out{};
  for (std::size_t i = 0; i < kLaneCount; ++i) {
    const LaneQueue& q = set.lane(static_cast<FabricLane>(i));
    const std::size_t n = q.size();
    out[i] = LaneFill{n, static_cast<FabricLane>(i),
                      q.capacity() == 0 ? 0.0 : static_cast<double>(n) / static_cast<double>(q.capacity())};
  }
  return out;
}

std::array<std::size_t, kLaneCount> fabric_lane_depths(const TxFabric& f) {
  std::array<std::size_t, kLaneCount> depths{};
  for (const LaneSet* set : f.all_lane_sets()) {
    for (const auto& fill : lane_fill(*set)) depths[static_cast<std::size_t>(fill.lane)] += fill.count;
  }
  return depths;
}

bool fabric_has_signature(const TxFabric& f, const std::string& signature) {
  for (const LaneSet* set : f.all_lane_sets()) {
    for (std::size_t i = 0; i < kLaneCount; ++i) {
      if (set->lane(static_cast<FabricLane>(i)).lane_contains_signature(signature)) return true;
    }
  }
  return false;
}

u128 fabric_sender_pending_spend(const TxFabric& f, const std::string& sender) {
  u128 sum = 0;
  auto add = [&sum](u128 v) { sum = v > kU128Max - sum ? kU128Max : sum + v; };
  for (const LaneSet* set : f.all_lane_sets()) {
    for (std::size_t i = 0; i < kLaneCount; ++i) {
      set->lane(static_cast<FabricLane>(i)).for_each([&](const FabricEntry& e) {
        if (e.tx.from != sender) return;
        add(e.tx.amount);
        add(e.tx.fee);
      });
    }
  }
  return sum;
}

std::vector<transaction::Transaction> fabric_pending_transactions(const TxFabric& f) {
  std::vector<transaction::Transaction> out;
  for (const LaneSet* set : f.all_lane_sets()) {
    for (std::size_t i = 0; i < kLaneCount; ++i) {
      for (auto& tx : set->lane(static_cast<FabricLane>(i)).lane_pending_transactions()) out.push_back(std::move(tx));
    }
  }
  return out;
}

std::vector<FabricEntry> fabric_remove_by_signature(TxFabric& f, const std::string& signature) {
  std::vector<FabricEntry> removed;
  for (LaneSet* set : f.all_lane_sets()) {
    for (std::size_t i = 0; i < kLaneCount; ++i) {
      for (auto& e : set->lane(static_cast<FabricLane>(i)).lane_remove_by_signature(signature)) {
        removed.push_back(std::move(e));
      }
    }
  }
  return removed;
}

// ---- Drains --------------------------------------------------------------------------------------------

std::uint64_t tx_block_visibility_settle_us_from_text(const std::optional<std::string>& text) {
  constexpr std::uint64_t kDefault = 20'000;
  if (!text) return kDefault;
  auto v = util::parse_unsigned_u64(util::trim_white_space(*text));
  return v ? std::min<std::uint64_t>(*v, 200'000) : kDefault;
}

std::uint64_t tx_block_visibility_settle_us() {
  static const std::uint64_t value =
      tx_block_visibility_settle_us_from_text(util::env_text("VELTA_TX_BLOCK_VISIBILITY_SETTLE_US"));
  return value;
}

bool entry_ready(const TxFabric& f, const FabricEntry& e, std::uint64_t slot) {
  if (f.admissions_in_progress.load(std::memory_order_acquire) > 0) return false;
  if (f.in_flight.contains(e.tx.tx_hash)) {
    return util::saturating_add(e.admitted_slot, 2) < slot;
  }
  const std::uint64_t settle = tx_block_visibility_settle_us();
  const std::uint64_t last = f.last_submit_us.load(std::memory_order_acquire);
  if (settle == 0 || last == 0) return true;
  const std::uint64_t now = fabric_now_us();
  if ((now > last ? now - last : 0) >= settle) return true;
  // Steady submissions leave no quiet gap, so the hold would never end: an entry admitted more
  // than two slots ago is ready, as one still in flight is.
  return util::saturating_add(e.admitted_slot, 2) < slot;
}

std::vector<std::uint64_t> drain_shares(std::uint64_t budget, std::size_t shards) {
  std::vector<std::uint64_t> shares;
  std::uint64_t remaining = budget;
  std::uint64_t left = shards;
  for (std::size_t i = 0; i < shards && remaining > 0; ++i) {
    const std::uint64_t share = std::max<std::uint64_t>(1, remaining / left);
    remaining -= std::min(share, remaining);
    --left;
    shares.push_back(share);
  }
  return shares;
}

std::vector<FabricEntry> fabric_drain_microbatches(TxFabric& f, std::uint64_t budget, ByteView seed_key,
                                                   std::uint64_t slot) {
  std::vector<FabricEntry> drained;
  std::uint64_t microbatches = 0;
  std::vector<std::uint16_t> ids;
  for (const auto& [id, set] : f.shards) ids.push_back(id);  // std::map: ascending
  const auto shares = drain_shares(budget, ids.size());
  for (std::size_t i = 0; i < shares.size(); ++i) {
    LaneSet* set = f.shard_lanes(ids[i]);
    if (set == nullptr) continue;
    microbatches += drain_shard_share(f, *set, shares[i], slot, drained);
  }
  return drain_finish(f, std::move(drained), microbatches, seed_key, slot);
}

std::vector<FabricEntry> fabric_drain_shard(TxFabric& f, std::uint16_t shard, std::uint64_t budget,
                                            ByteView seed_key, std::uint64_t slot) {
  LaneSet* set = f.shard_lanes(shard);
  if (set == nullptr || budget == 0) return {};
  std::vector<FabricEntry> drained;
  std::uint64_t microbatches = drain_shard_share(f, *set, budget, slot, drained);
  return drain_finish(f, std::move(drained), microbatches, seed_key, slot);
}

std::vector<ConflictGroup> fabric_drain_conflict_groups(TxFabric& f, std::uint64_t budget, ByteView seed_key,
                                                        std::uint64_t slot) {
  const std::uint64_t before = f.ingress_generation.load(std::memory_order_acquire);
  auto drained = fabric_drain_microbatches(f, budget, seed_key, slot);
  const std::uint64_t after = f.ingress_generation.load(std::memory_order_acquire);
  if (before != after) {
    shard_fabric_enqueue(f, drain_transactions_of(drained), slot);
    return {};
  }
  auto groups = build_conflict_sets(std::move(drained));
  std::size_t total = 0;
  for (const auto& g : groups) total += g.txs.size();
  if (total > 0) VLOG_WARN(kFabricLogTarget, "[FABRIC RETURN] groups={} total_txs={}", groups.size(), total);
  return groups;
}

std::vector<ConflictGroup> fabric_drain_shard_groups(TxFabric& f, std::uint16_t shard, std::uint64_t budget,
                                                     ByteView seed_key, std::uint64_t slot) {
  auto groups = build_conflict_sets(fabric_drain_shard(f, shard, budget, seed_key, slot));
  std::size_t total = 0;
  for (const auto& g : groups) total += g.txs.size();
  if (total > 0) {
    VLOG_WARN(kFabricLogTarget, "[FABRIC RETURN SHARD] shard={} groups={} total_txs={}", shard, groups.size(), total);
  }
  return groups;
}

// ---- Expiry, purge, receipts -------------------------------------------------------------------------------

std::size_t expire_fabric_entries(std::uint64_t slot, LaneSet& set, TxFabric& f) {
  std::size_t expired = 0;
  for (std::size_t i = 0; i < kLaneCount; ++i) {
    for (const auto& e : set.lane(static_cast<FabricLane>(i)).lane_remove_expired(slot)) {
      VLOG_WARN(kFabricLogTarget,
                "[SWEEP EXPIRED] TX evicted: hash={} sig={} lane={} admitted_slot={} last_valid_slot={} current_slot={}",
                std::string_view(e.tx.tx_hash).substr(0, 16), std::string_view(e.tx.signature).substr(0, 16),
                lane_name(e.lane), e.admitted_slot, e.tx.last_valid_slot, slot);
      f.dedup.dedup_release(e.tx.tx_hash);
      f.contention.contention_release(e.access);
      f.receipt_set(e.tx.tx_hash, TxStatus{TxStatusKind::Expired, {}});
      ++expired;
    }
  }
  f.counters.total_expired.fetch_add(expired);
  if (expired > 0) VLOG_DEBUG(kFabricLogTarget, "[Fabric] swept {} expired txs at slot {}", expired, slot);
  return expired;
}

std::size_t fabric_sweep_expired(TxFabric& f, std::uint64_t slot) {
  f.receipt_slot.store(slot, std::memory_order_relaxed);
  std::size_t expired = 0;
  for (LaneSet* set : f.all_lane_sets()) expired += expire_fabric_entries(slot, *set, f);
  const std::size_t reaped = f.non_system_claims->claim_reap(slot) + f.system_claims->claim_reap(slot);
  if (reaped > 0) {
    VLOG_WARN(kFabricLogTarget, "[FABRIC REAP] reclaimed {} stale admission claim(s) at slot {} (non_system_depth now {})",
              reaped, slot, f.non_system_claims->depth());
  }
  return expired;
}

bool fabric_discard_by_signature(TxFabric& f, const std::string& signature) {
  auto removed = fabric_remove_by_signature(f, signature);
  for (const auto& e : removed) {
    f.in_flight.erase(e.tx.tx_hash);
    f.contention.contention_release(e.access);
    f.dedup.forget_seen(e.tx.tx_hash);
  }
  return !removed.empty();
}

std::size_t fabric_return_abandoned(TxFabric& f, std::vector<transaction::Transaction> txs, std::uint64_t slot) {
  std::unordered_set<std::string> seen;
  std::vector<transaction::Transaction> back;
  for (auto& tx : txs) {
    tx.tx_hash = transaction::canonical_tx_hash(tx);
    if (!f.claims_for(tx)->contains(tx.tx_hash) || fabric_has_signature(f, tx.signature)) continue;
    if (!seen.insert(tx.tx_hash).second) continue;
    back.push_back(std::move(tx));
  }
  const std::size_t n = back.size();
  if (n > 0) shard_fabric_enqueue(f, std::move(back), slot);
  return n;
}

void fabric_receipt_notice(TxFabric& f, const std::vector<std::string>& tx_hashes, std::string_view label) {
  if (label == "confirmed") {
    for (const auto& h : tx_hashes) f.receipts.mark_confirmed(h);
  } else if (label == "finalized") {
    for (const auto& h : tx_hashes) {
      f.receipt_set(h, TxStatus{TxStatusKind::Finalized, {}});
      f.claim_release_any(h);
      f.counters.total_finalized.fetch_add(1);
    }
  }
}

}  // namespace velta::tx_fabric
