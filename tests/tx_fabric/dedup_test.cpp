#include "tx_fabric/dedup.hpp"

#include <gtest/gtest.h>

#include "crypto/blake3.hpp"
#include "sharding/cross_shard.hpp"
#include "support.hpp"
#include "testing/scoped_env.hpp"

namespace velta::tx_fabric {
namespace {

using namespace test;

std::string hash_text(int i) { return util::hex_encode(crypto::blake3(ByteView(reinterpret_cast<const std::uint8_t*>(&i), sizeof i))); }

DedupOptions small_dedup(std::uint64_t rotate_every = 8'000'000, std::size_t seen_limit = 20'000'000) {
  DedupOptions d;
  d.bloom_bits = 1 << 16;
  d.rotate_every = rotate_every;
  d.seen_limit = seen_limit;
  return d;
}

TEST(DedupFilter, DefaultsAreTheProductionSizes) {
  DedupOptions d;
  EXPECT_EQ(d.bloom_bits, 144'000'000u);
  EXPECT_EQ(d.rotate_every, 8'000'000u);
  EXPECT_EQ(d.seen_limit, 20'000'000u);
  EXPECT_EQ(d.released_limit, 99'999u);
}

TEST(DedupFilter, ReleasedIsNotADuplicateForgottenStillIs) {
  DedupFilter filter(small_dedup());
  const std::string released = hash_text(1), drained = hash_text(2);
  EXPECT_FALSE(filter.is_duplicate_transaction(released));
  EXPECT_TRUE(filter.dedup_try_mark(released));
  EXPECT_FALSE(filter.dedup_try_mark(released));
  EXPECT_TRUE(filter.is_duplicate_transaction(released));
  filter.dedup_release(released);
  EXPECT_FALSE(filter.is_duplicate_transaction(released));  // the bloom still holds it
  EXPECT_TRUE(filter.dedup_try_mark(released));

  EXPECT_TRUE(filter.dedup_try_mark(drained));
  filter.forget_seen(drained);  // what a drain does
  EXPECT_TRUE(filter.is_duplicate_transaction(drained));
}

TEST(DedupFilter, RotationCountsInsertionsAndLogsTheCountAfter) {
  CapturedLog log("info");
  DedupFilter filter(small_dedup(8));
  for (int i = 1; i <= 8; ++i) filter.dedup_bloom_insert(hash_text(i));
  EXPECT_EQ(log.count("Bloom filter rotated"), 0u);
  filter.dedup_bloom_insert(hash_text(9));  // the insertion after rotate_every
  EXPECT_EQ(log.count("🔄 [TxFabric] Bloom filter rotated at 9 insertions"), 1u);
  EXPECT_TRUE(filter.is_duplicate_transaction(hash_text(1)));  // in the previous generation
  for (int i = 10; i <= 17; ++i) filter.dedup_bloom_insert(hash_text(i));
  EXPECT_EQ(log.count("Bloom filter rotated"), 2u);
  EXPECT_FALSE(filter.is_duplicate_transaction(hash_text(1)));  // two rotations later
}

TEST(DedupFilter, SeenSetStopsAtItsLimit) {
  DedupFilter filter(small_dedup(8'000'000, 2));
  EXPECT_TRUE(filter.dedup_try_mark(hash_text(1)));
  EXPECT_TRUE(filter.dedup_try_mark(hash_text(2)));
  EXPECT_TRUE(filter.dedup_try_mark(hash_text(3)));  // only the bloom remembers it
  EXPECT_EQ(filter.seen_size(), 2u);
  EXPECT_TRUE(filter.is_duplicate_transaction(hash_text(3)));
}

FabricEntry lane_entry(const std::string& from, FabricLane lane, std::uint64_t admitted_slot, std::uint64_t last_valid) {
  FabricEntry e;
  e.tx = plain_tx(from);
  e.tx.last_valid_slot = last_valid;
  e.lane = lane;
  e.admitted_slot = admitted_slot;
  return e;
}

TEST(Expiry, LaneTimeToLiveAndLastValidSlot) {
  struct Case {
    FabricEntry e;
    std::uint64_t kept_at;
    std::uint64_t expired_at;
  };
  const std::vector<Case> cases = {
      {lane_entry("bulk", FabricLane::Bulk, 100, 0), 850, 851},
      {lane_entry("validator", FabricLane::Validator, 100, 0), 3'100, 3'101},
      {lane_entry("payment", FabricLane::Payment, 100, 500), 500, 501},
      {lane_entry("system", FabricLane::System, 100, 500), 500, 501},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(entry_expired(c.e, c.kept_at)) << c.e.tx.from;
    EXPECT_TRUE(entry_expired(c.e, c.expired_at)) << c.e.tx.from;
  }
}

TEST(Expiry, SweepReleasesAndRecords) {
  auto f = small_fabric();
  transaction::Transaction tx = plain_tx("bulk");
  tx.origin = transaction::TxOrigin::Synthetic;
  tx.last_valid_slot = 0;
  auto admitted = fabric_ingest(tx, 100, true, *f, f->main_lanes);
  ASSERT_TRUE(admitted) << admitted.error().text;
  CapturedLog log("debug");
  EXPECT_EQ(fabric_sweep_expired(*f, 850), 0u);
  EXPECT_EQ(log.count("[Fabric] swept"), 0u);
  EXPECT_EQ(fabric_sweep_expired(*f, 851), 1u);
  EXPECT_EQ(log.count("[SWEEP EXPIRED] TX evicted: hash=" + admitted->tx_hash.substr(0, 16) + " sig=sig-bulk-1 lane=Bulk "
                      "admitted_slot=100 last_valid_slot=0 current_slot=851"),
            1u);
  EXPECT_EQ(log.count("[Fabric] swept 1 expired txs at slot 851"), 1u);
  EXPECT_EQ(f->receipts.receipt_get(admitted->tx_hash)->kind, TxStatusKind::Expired);
  EXPECT_EQ(f->receipts.receipt_entry(admitted->tx_hash)->slot, 851u);
  EXPECT_FALSE(f->dedup.is_duplicate_transaction(admitted->tx_hash));
  EXPECT_EQ(f->counters.total_expired.load(), 1u);
  EXPECT_FALSE(f->contention.count("bulk"));
}

TEST(Claims, ReserveReleaseReap) {
  ClaimTable t;
  EXPECT_EQ(t.claim_reserve("a", 2, 1'000).outcome, ClaimOutcome::Reserved);
  EXPECT_EQ(t.claim_reserve("a", 2, 1'000).outcome, ClaimOutcome::Duplicate);
  EXPECT_EQ(t.depth(), 1u);
  EXPECT_EQ(t.claim_reserve("b", 2, 5'000).outcome, ClaimOutcome::Reserved);
  auto full = t.claim_reserve("c", 2, 5'000);
  EXPECT_EQ(full.outcome, ClaimOutcome::Overloaded);
  EXPECT_EQ(full.depth, 2u);
  EXPECT_FALSE(t.claim_release("nothing"));
  EXPECT_EQ(t.depth(), 2u);
  EXPECT_TRUE(t.claim_release("b"));
  EXPECT_EQ(t.claim_reserve("c", 2, 5'000).outcome, ClaimOutcome::Reserved);
  EXPECT_EQ(t.claim_reserve("d", 2, 5'000).outcome, ClaimOutcome::Overloaded);
  EXPECT_EQ(t.claim_reap(1'150), 0u);
  EXPECT_EQ(t.claim_reap(1'151), 1u);
  EXPECT_FALSE(t.contains("a"));
  EXPECT_EQ(t.depth(), 1u);
}

TEST(Claims, ReapInTheSweepIsLogged) {
  auto f = small_fabric();
  f->non_system_claims->claim_reserve("stale", 10, 1'000);
  CapturedLog log("warn");
  fabric_sweep_expired(*f, 1'150);
  EXPECT_EQ(log.count("[FABRIC REAP]"), 0u);
  fabric_sweep_expired(*f, 1'151);
  EXPECT_EQ(log.count("[FABRIC REAP] reclaimed 1 stale admission claim(s) at slot 1151 (non_system_depth now 0)"), 1u);
}

TEST(Receipts, PruneTerminalOnlyAndNotices) {
  ReceiptMap r;
  for (auto kind : {TxStatusKind::Pending, TxStatusKind::Relayed, TxStatusKind::Scheduled, TxStatusKind::Executed,
                    TxStatusKind::Confirmed}) {
    r.receipt_set("live" + std::to_string(static_cast<int>(kind)), TxStatus{kind, {}}, 0);
  }
  r.receipt_set("final", TxStatus{TxStatusKind::Finalized, {}}, 1'000);
  EXPECT_EQ(r.receipt_prune(1'128, 128), 0u);
  EXPECT_EQ(r.receipt_prune(1'129, 128), 1u);
  EXPECT_EQ(r.size(), 5u);
  EXPECT_EQ(r.receipt_prune(1'000'000, 128), 0u);

  auto f = small_fabric();
  f->receipt_set("p", TxStatus{TxStatusKind::Pending, {}});
  f->receipt_set("e", TxStatus{TxStatusKind::Executed, {}});
  f->non_system_claims->claim_reserve("p", 10, 5);
  fabric_receipt_notice(*f, {"p", "e"}, "confirmed");
  EXPECT_EQ(f->receipts.receipt_get("p")->kind, TxStatusKind::Pending);
  EXPECT_EQ(f->receipts.receipt_get("e")->kind, TxStatusKind::Confirmed);
  fabric_receipt_notice(*f, {"p"}, "finalized");
  EXPECT_EQ(f->receipts.receipt_get("p")->kind, TxStatusKind::Finalized);
  EXPECT_EQ(f->non_system_claims->depth(), 0u);
  EXPECT_EQ(f->counters.total_finalized.load(), 1u);
  fabric_receipt_notice(*f, {"e"}, "other");
  EXPECT_EQ(f->receipts.receipt_get("e")->kind, TxStatusKind::Confirmed);

  for (auto [value, retention] : std::vector<std::pair<std::optional<std::string>, std::uint64_t>>{
           {std::nullopt, 128}, {"31", 128}, {"32", 32}, {"x", 128}}) {
    test_support::ScopedEnv env("VELTA_FABRIC_RECEIPT_RETENTION_SLOTS", value);
    EXPECT_EQ(fabric_receipt_retention_slots(), retention);
  }
}

TEST(Contention, CountsRiseAndFall) {
  ContentionTracker c;
  AccountAccess x;
  x.writes = {"X"};
  c.contention_acquire(x);
  c.contention_acquire(x);
  EXPECT_EQ(c.count("X"), std::optional<std::uint32_t>(2));
  c.contention_release(x);
  EXPECT_EQ(c.count("X"), std::optional<std::uint32_t>(1));
  c.contention_release(x);
  EXPECT_EQ(c.count("X"), std::nullopt);
  c.contention_release(x);  // nothing to release
  EXPECT_EQ(c.contention_of(x), 0u);
}

TEST(Eviction, ReleasesTheEvictedEntrysContentionKeepsItsMarkAndReceipt) {
  FabricSizing sizing;
  sizing.lane_capacity[static_cast<std::size_t>(FabricLane::Payment)] = 1;
  auto f = small_fabric({}, sizing);
  // Both senders in one shard: pick senders until two share the first one's shard.
  std::string first = "e0", second;
  for (int i = 1; second.empty(); ++i) {
    std::string cand = "e" + std::to_string(i);
    if (sharding::shard_of(cand, 4) == sharding::shard_of(first, 4)) second = cand;
  }
  auto low = fabric_admit_transaction(*f, plain_tx(first), kAnchorSlot, true, false);
  ASSERT_TRUE(low);
  transaction::Transaction better = plain_tx(second);
  better.priority_fee = 1'000;
  ASSERT_TRUE(fabric_admit_transaction(*f, better, kAnchorSlot, true, false));
  EXPECT_FALSE(f->contention.count(first));
  EXPECT_EQ(f->contention.count(recipient_text()), std::optional<std::uint32_t>(1));
  EXPECT_TRUE(f->dedup.is_duplicate_transaction(low->tx_hash));
  EXPECT_EQ(f->receipts.receipt_get(low->tx_hash)->kind, TxStatusKind::Pending);
  EXPECT_FALSE(f->non_system_claims->contains(low->tx_hash));
}

TEST(Discard, BySignatureUndoesTheBookkeepingWithoutReceipt) {
  auto f = small_fabric();
  transaction::Transaction tx = plain_tx("d");
  auto admitted = fabric_admit_transaction(*f, tx, kAnchorSlot, true, false);
  ASSERT_TRUE(admitted);
  fabric_inflight_insert(*f, admitted->tx_hash);
  EXPECT_TRUE(fabric_has_signature(*f, tx.signature));
  EXPECT_EQ(fabric_sender_pending_spend(*f, "d"), u128(5'001));
  EXPECT_TRUE(fabric_discard_by_signature(*f, tx.signature));
  EXPECT_FALSE(fabric_discard_by_signature(*f, tx.signature));
  EXPECT_FALSE(f->in_flight.contains(admitted->tx_hash));
  EXPECT_FALSE(f->contention.count("d"));
  EXPECT_EQ(fabric_pending_total(*f), 0u);
  EXPECT_EQ(f->receipts.receipt_get(admitted->tx_hash)->kind, TxStatusKind::Pending);
}

}  // namespace
}  // namespace velta::tx_fabric
