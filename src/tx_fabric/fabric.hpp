#pragma once
// The transaction fabric: admitted transactions that are not yet final, in six priority
// lanes of a main lane set and of four shard lane sets, with the bookkeeping around them
// (duplicate filter, claim tables, receipts, contention counts, in-flight submissions and
// counters). One fabric exists per process, reached through global_tx_fabric().
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "blockchain/chain_head_snapshot.hpp"
#include "blockchain/recent_blockhash.hpp"
#include "sharding/cross_shard.hpp"
#include "tx_fabric/claims.hpp"
#include "tx_fabric/conflict.hpp"
#include "tx_fabric/dedup.hpp"
#include "tx_fabric/fabric_types.hpp"
#include "tx_fabric/lanes.hpp"
#include "util/result.hpp"
#include "util/sharded_map.hpp"

namespace velta::tx_fabric {

// Sizes fixed at construction; tests shrink them (the bloom generations alone take
// 36,000,000 bytes at the defaults).
struct FabricSizing {
  std::array<std::size_t, kLaneCount> lane_capacity = kDefaultLaneCapacities;
  DedupOptions dedup;
  std::size_t outbox_capacity = sharding::kDefaultOutboxCapacity;
};

// What ingest reads outside the fabric. process_ingest_environment() (ingress.hpp) gives
// the node's; an empty member reads as absent.
struct IngestEnvironment {
  std::function<bool()> database_ready;
  // The chain state's slots when its lock is free at once; nothing otherwise.
  std::function<std::optional<blockchain::ChainStateSlots>()> try_chain_slots;
  // The chain state's recent blocks, then the database's block-by-hash lookup.
  blockchain::AnchorSlotLookup chain_anchor;
  blockchain::AnchorSlotLookup database_anchor;
  // Signature check of EvmTransfer and EvmContract against their raw EVM transaction.
  std::function<Status(const transaction::Transaction&)> evm_check;
};

struct FabricCounters {
  std::atomic<std::uint64_t> total_submitted{0};
  std::atomic<std::uint64_t> total_admitted{0};
  std::atomic<std::uint64_t> total_rejected{0};
  std::atomic<std::uint64_t> total_rejected_dup{0};
  std::atomic<std::uint64_t> total_expired{0};
  std::atomic<std::uint64_t> total_scheduled{0};
  std::atomic<std::uint64_t> total_executed{0};
  std::atomic<std::uint64_t> total_finalized{0};
  std::atomic<std::uint64_t> total_relayed{0};
  std::atomic<std::uint64_t> total_relay_failed{0};
  std::atomic<std::uint64_t> total_microbatches_built{0};
};

inline constexpr std::uint16_t kFabricShardCount = 4;

class TxFabric {
 public:
  TxFabric(FabricConfig config, FabricSizing sizing, IngestEnvironment env);
  TxFabric(const TxFabric&) = delete;
  TxFabric& operator=(const TxFabric&) = delete;

  const FabricConfig config;
  const FabricSizing sizing;
  const IngestEnvironment env;

  std::array<std::atomic<std::uint64_t>, kLaneCount> lane_admissions{};
  FabricCounters counters;
  std::shared_ptr<ClaimTable> non_system_claims = std::make_shared<ClaimTable>();
  std::shared_ptr<ClaimTable> system_claims = std::make_shared<ClaimTable>();
  LaneSet main_lanes;
  std::mutex cross_shard_mutex;
  sharding::CrossShardCoordinator cross_shard;  // guarded by cross_shard_mutex
  DedupFilter dedup;
  ReceiptMap receipts;
  std::atomic<std::uint64_t> receipt_slot{0};
  std::atomic<std::uint64_t> admission_seq{1};
  std::atomic<std::uint64_t> admissions_in_progress{0};
  std::atomic<std::uint64_t> ingress_generation{0};
  std::atomic<std::uint64_t> last_submit_us{0};
  const std::map<std::uint16_t, std::unique_ptr<LaneSet>> shards;  // 0..3, fixed at construction
  ContentionTracker contention;
  util::ShardedMap<std::string, char> in_flight{16};
  const std::uint16_t shard_count = kFabricShardCount;

  // The lane set of a shard, or nullptr.
  LaneSet* shard_lanes(std::uint16_t shard) const;
  // The main set, then every shard's.
  std::vector<LaneSet*> all_lane_sets() const;

  void receipt_set(const std::string& tx_hash, TxStatus status) {
    receipts.receipt_set(tx_hash, std::move(status), receipt_slot.load(std::memory_order_relaxed));
  }
  // Releases the claim, non-system table first.
  bool claim_release_any(const std::string& tx_hash);
  std::shared_ptr<ClaimTable> claims_for(const transaction::Transaction& tx) const {
    return is_system_transaction(tx) ? system_claims : non_system_claims;
  }
  std::uint64_t capacity_for(const transaction::Transaction& tx) const {
    return is_system_transaction(tx) ? config.max_pending_system : config.max_pending_non_system;
  }
  void lane_admissions_bump(FabricLane l) { lane_admissions[static_cast<std::size_t>(l)].fetch_add(1); }
  std::uint64_t lane_admissions_get(FabricLane l) const { return lane_admissions[static_cast<std::size_t>(l)].load(); }
};

// ---- Set-up and handle ---------------------------------------------------------------------

std::shared_ptr<TxFabric> tx_fabric_new(FabricConfig config, FabricSizing sizing = {}, IngestEnvironment env = {});

// A pending capacity: trimmed unsigned decimal with an optional "+"; unset, invalid or 0
// gives `fallback`; the result is at most `bound`.
std::uint64_t fabric_pending_capacity_from_text(const std::optional<std::string>& text, std::uint64_t fallback,
                                                std::uint64_t bound);
// The defaults with VELTA_FABRIC_MAX_PENDING_NON_SYSTEM and VELTA_FABRIC_MAX_PENDING_SYSTEM.
FabricConfig fabric_config_from_env();

// Installs the process-wide fabric; a second call keeps the first and logs a warning.
bool init_tx_fabric(std::shared_ptr<TxFabric> fabric);
std::shared_ptr<TxFabric> global_tx_fabric();

// ---- In-flight submissions and admission bookkeeping ------------------------------------

void fabric_inflight_insert(TxFabric& f, const std::string& tx_hash);
void fabric_inflight_remove(TxFabric& f, const std::string& tx_hash);
void fabric_enter_admission(TxFabric& f);
void fabric_leave_admission(TxFabric& f);

// ---- Queries over the main and every shard lane set ---------------------------------------

std::size_t fabric_pending_total(const TxFabric& f);
struct LaneFill {
  std::size_t count;
  FabricLane lane;
  double fill;  // count / capacity
};
std::array<LaneFill, kLaneCount> lane_fill(const LaneSet& set);
std::array<std::size_t, kLaneCount> fabric_lane_depths(const TxFabric& f);
bool fabric_has_signature(const TxFabric& f, const std::string& signature);
u128 fabric_sender_pending_spend(const TxFabric& f, const std::string& sender);
std::vector<transaction::Transaction> fabric_pending_transactions(const TxFabric& f);
std::vector<FabricEntry> fabric_remove_by_signature(TxFabric& f, const std::string& signature);

// ---- Drains ------------------------------------------------------------------------------

// VELTA_TX_BLOCK_VISIBILITY_SETTLE_US, read once: default 20,000, at most 200,000, 0 off.
std::uint64_t tx_block_visibility_settle_us_from_text(const std::optional<std::string>& text);
std::uint64_t tx_block_visibility_settle_us();

// Whether an entry may be drained now (reads the process wall clock).
bool entry_ready(const TxFabric& f, const FabricEntry& e, std::uint64_t slot);

std::vector<FabricEntry> fabric_drain_microbatches(TxFabric& f, std::uint64_t budget, ByteView seed_key,
                                                   std::uint64_t slot);
std::vector<FabricEntry> fabric_drain_shard(TxFabric& f, std::uint16_t shard, std::uint64_t budget,
                                            ByteView seed_key, std::uint64_t slot);
std::vector<ConflictGroup> fabric_drain_conflict_groups(TxFabric& f, std::uint64_t budget, ByteView seed_key,
                                                        std::uint64_t slot);
std::vector<ConflictGroup> fabric_drain_shard_groups(TxFabric& f, std::uint16_t shard, std::uint64_t budget,
                                                     ByteView seed_key, std::uint64_t slot);

// The shares of a budget over `shards` shards in ascending order: max(1, remaining / left).
std::vector<std::uint64_t> drain_shares(std::uint64_t budget, std::size_t shards);

// ---- Expiry, purge, receipts ------------------------------------------------------------------

std::size_t fabric_sweep_expired(TxFabric& f, std::uint64_t slot);
std::size_t expire_fabric_entries(std::uint64_t slot, LaneSet& set, TxFabric& f);
bool fabric_discard_by_signature(TxFabric& f, const std::string& signature);
// Gives back to the lanes (shard_fabric_enqueue at `slot`) the transactions of blocks that
// will never be committed. Only those this fabric still holds a claim for go back (admitted
// here, drained, neither finalized nor reaped) and that no lane holds again; each hash once.
// Answers how many were handed back.
std::size_t fabric_return_abandoned(TxFabric& f, std::vector<transaction::Transaction> txs, std::uint64_t slot);
// "confirmed": Executed receipts become Confirmed; "finalized": receipts become Finalized,
// claims are released and total_finalized rises per hash; any other label does nothing.
void fabric_receipt_notice(TxFabric& f, const std::vector<std::string>& tx_hashes, std::string_view label);

}  // namespace velta::tx_fabric
