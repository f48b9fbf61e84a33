#include <gtest/gtest.h>

#include "sharding/cross_shard.hpp"
#include "support.hpp"
#include "testing/scoped_env.hpp"
#include "tx_fabric/fabric.hpp"
#include "tx_fabric/ingress.hpp"

namespace velta::tx_fabric {
namespace {

using namespace test;
using transaction::TransactionType;

// Two account texts in different shards of the fabric's four.
// Two EVM-form accounts in different shards.
std::pair<std::string, std::string> cross_pair() {
  auto account = [](int i) {
    const std::string digits = std::to_string(i);
    return "0x" + std::string(40 - digits.size(), '0') + digits;
  };
  std::string a = account(0);
  for (int i = 1;; ++i) {
    std::string b = account(i);
    if (sharding::shard_of(b, 4) != sharding::shard_of(a, 4)) return {a, b};
  }
}

TEST(FabricSetup, ConfigFromEnv) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t expected;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, 900}, {"0", 900}, {"+1000", 1000}, {"1000000", 200'000},
                                         {"abc", 900}, {"-5", 900}, {" 77 ", 77}}) {
    test_support::ScopedEnv env("VELTA_FABRIC_MAX_PENDING_NON_SYSTEM", c.value);
    EXPECT_EQ(fabric_config_from_env().max_pending_non_system, c.expected) << c.value.value_or("<unset>");
  }
  test_support::ScopedEnv env("VELTA_FABRIC_MAX_PENDING_SYSTEM", "60000");
  EXPECT_EQ(fabric_config_from_env().max_pending_system, 50'000u);
}

TEST(FabricSetup, SecondInitKeepsTheFirstAndWarns) {
  auto first = small_fabric();
  auto second = small_fabric();
  CapturedLog log("warn");
  EXPECT_TRUE(init_tx_fabric(first));
  EXPECT_FALSE(init_tx_fabric(second));
  EXPECT_EQ(global_tx_fabric(), first);
  EXPECT_EQ(log.count("[TxFabric] Global fabric already initialized — ignoring duplicate init"), 1u);
}

TEST(FabricSetup, FourShardLaneSetsBesideTheMainOne) {
  auto f = small_fabric();
  EXPECT_EQ(f->shards.size(), 4u);
  EXPECT_EQ(f->shard_lanes(4), nullptr);
  EXPECT_EQ(f->admission_seq.load(), 1u);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(fabric_admit_transaction(*f, plain_tx("s" + std::to_string(i)), kAnchorSlot, true, false));
  ASSERT_TRUE(fabric_ingest(plain_tx("main"), kAnchorSlot, true, *f, f->main_lanes));
  EXPECT_EQ(fabric_pending_total(*f), 9u);
  EXPECT_EQ(fabric_lane_depths(*f)[static_cast<std::size_t>(FabricLane::Payment)], 9u);
  EXPECT_EQ(fabric_pending_transactions(*f).size(), 9u);
  EXPECT_EQ(f->main_lanes.pending(), 1u);
  // The main set is never drained.
  EXPECT_EQ(fabric_drain_microbatches(*f, 100, {}, 5).size(), 8u);
  EXPECT_EQ(fabric_pending_total(*f), 1u);
}

TEST(ShardRouting, ClaimExpiry) {
  transaction::Transaction t = plain_tx("x");
  t.last_valid_slot = 0;
  EXPECT_EQ(claim_expiry_slot(t, 1'000), 1'256u);
  t.last_valid_slot = 5'000;
  EXPECT_EQ(claim_expiry_slot(t, 1'000), 1'300u);
  t.last_valid_slot = 1'100;
  EXPECT_EQ(claim_expiry_slot(t, 1'000), 1'100u);
  t.last_valid_slot = 0;
  EXPECT_EQ(claim_expiry_slot(t, UINT64_MAX - 10), UINT64_MAX);
}

TEST(ShardRouting, OverloadAndDuplicateRefusals) {
  FabricConfig tight;
  tight.max_pending_non_system = 2;
  tight.max_pending_system = 1;
  auto f = small_fabric(tight);
  ASSERT_TRUE(fabric_admit_transaction(*f, plain_tx("a"), kAnchorSlot, true, false));
  EXPECT_EQ(fabric_admit_transaction(*f, plain_tx("a"), kAnchorSlot, true, false).error().text, "duplicate tx");
  ASSERT_TRUE(fabric_admit_transaction(*f, plain_tx("b"), kAnchorSlot, true, false));
  // At capacity even a repeat reads as overloaded: the depth is checked first.
  EXPECT_EQ(fabric_admit_transaction(*f, plain_tx("a"), kAnchorSlot, true, false).error().text,
            "transaction fabric overloaded: pending non-system capacity 2 reached (current 2)");
  // A synthetic vote is non-system; a plain vote uses the system table.
  transaction::Transaction vote = plain_tx("v", 1, 10'000, TransactionType::Vote);
  ASSERT_TRUE(fabric_admit_transaction(*f, vote, kAnchorSlot, true, false));
  vote.origin = transaction::TxOrigin::Synthetic;
  vote.amount = 2;
  EXPECT_EQ(fabric_admit_transaction(*f, vote, kAnchorSlot, true, false).error().text,
            "transaction fabric overloaded: pending non-system capacity 2 reached (current 2)");
  EXPECT_EQ(f->counters.total_submitted.load(), 6u);
  EXPECT_EQ(f->counters.total_rejected.load(), 2u);
  EXPECT_EQ(f->counters.total_rejected_dup.load(), 1u);
  // A failed ingest gives its claim back.
  auto g = small_fabric();
  EXPECT_FALSE(fabric_admit_transaction(*g, plain_tx("c", 1, 4'000), kAnchorSlot, true, false));
  EXPECT_EQ(g->non_system_claims->depth(), 0u);
}

TEST(ShardRouting, AuditRecordsOnlyCrossShardTransfers) {
  auto [a, b] = cross_pair();
  auto f = small_fabric();
  transaction::Transaction cross = plain_tx(a);
  cross.to = b;
  cross.amount = u128(1) << 70;  // recorded as the u64 maximum
  ASSERT_TRUE(fabric_admit_transaction(*f, cross, kAnchorSlot, true, true));
  transaction::Transaction evm = plain_tx(a, 2);
  evm.to = b;
  evm.transaction_type = TransactionType::EvmTransfer;
  ASSERT_TRUE(fabric_admit_transaction(*f, evm, kAnchorSlot, true, true));
  transaction::Transaction same = plain_tx(a, 3);
  same.to = a;
  ASSERT_TRUE(fabric_admit_transaction(*f, same, kAnchorSlot, true, true));
  transaction::Transaction unaudited = plain_tx(a, 4);
  unaudited.to = b;
  ASSERT_TRUE(fabric_admit_transaction(*f, unaudited, kAnchorSlot, true, false));

  const auto* box = f->cross_shard.outbox(sharding::shard_of(a, 4));
  ASSERT_NE(box, nullptr);
  ASSERT_EQ(box->outgoing().size(), 1u);
  const auto& msg = box->outgoing().front();
  const auto& payload = std::get<sharding::cross_shard::TransferPayload>(msg.payload);
  EXPECT_EQ(payload.amount, UINT64_MAX);
  EXPECT_EQ(msg.created_at_slot, kAnchorSlot);
  EXPECT_EQ(msg.source_tx_hash, transaction::canonical_tx_hash(cross));

  audit_cross_shard_batch(*f, {cross, evm}, 7);
  EXPECT_EQ(box->outgoing().size(), 2u);
}

TEST(ShardRouting, ReturnsWithoutCapacityLogThreeWarningsAndTheSummary) {
  FabricConfig tight;
  tight.max_pending_non_system = 1;
  auto f = small_fabric(tight);
  ASSERT_TRUE(fabric_admit_transaction(*f, plain_tx("holder"), kAnchorSlot, true, false));
  std::vector<transaction::Transaction> txs;
  for (int i = 0; i < 10; ++i) txs.push_back(plain_tx("r" + std::to_string(i)));
  CapturedLog log("warn");
  shard_fabric_enqueue(*f, txs, 42);
  EXPECT_EQ(log.count("[FABRIC RETURN] Capacity reservation failed: transaction fabric overloaded"), 3u);
  EXPECT_EQ(log.count("[FABRIC RETURN] Returned 0/10 overflow TXs (slot=42, rejected=10)"), 1u);
  EXPECT_EQ(f->counters.total_rejected.load(), 10u);
  EXPECT_EQ(f->receipts.receipt_get(transaction::canonical_tx_hash(txs[0]))->kind, TxStatusKind::Rejected);
}

TEST(ShardRouting, ReturnKeepsAHeldClaimAndRestoresTheEntry) {
  auto f = small_fabric();
  auto admitted = fabric_admit_transaction(*f, plain_tx("back"), kAnchorSlot, true, false);
  ASSERT_TRUE(admitted);
  auto drained = fabric_drain_microbatches(*f, 10, {}, kAnchorSlot);
  ASSERT_EQ(drained.size(), 1u);
  EXPECT_EQ(f->non_system_claims->depth(), 1u);  // a drained entry keeps its claim
  EXPECT_TRUE(f->dedup.is_duplicate_transaction(admitted->tx_hash));  // still in the bloom
  const std::uint64_t seq_before = f->admission_seq.load();
  shard_fabric_enqueue(*f, {drained[0].tx}, kAnchorSlot + 1);
  EXPECT_EQ(fabric_pending_total(*f), 1u);
  EXPECT_EQ(f->non_system_claims->depth(), 1u);
  EXPECT_EQ(f->admission_seq.load(), seq_before + 1);
  EXPECT_EQ(f->receipts.receipt_get(admitted->tx_hash)->kind, TxStatusKind::Pending);
  EXPECT_EQ(f->contention.count("back"), std::optional<std::uint32_t>(1));
}

// The transactions of a block that is never committed: the drained ones this fabric still
// claims go back once; finalized ones, foreign ones and ones queued again stay out.
TEST(ShardRouting, AbandonedBlockReturnsOnlyItsStillClaimedTransactions) {
  auto f = small_fabric();
  for (const char* from : {"kept", "final", "queued"}) {
    ASSERT_TRUE(fabric_admit_transaction(*f, plain_tx(from), kAnchorSlot, true, false));
  }
  auto drained = fabric_drain_microbatches(*f, 10, {}, kAnchorSlot);
  ASSERT_EQ(drained.size(), 3u);
  ASSERT_EQ(fabric_pending_total(*f), 0u);
  std::vector<transaction::Transaction> block;
  for (auto& e : drained) block.push_back(e.tx);
  fabric_receipt_notice(*f, {transaction::canonical_tx_hash(plain_tx("final"))}, "finalized");
  shard_fabric_enqueue(*f, {plain_tx("queued")}, kAnchorSlot);
  block.push_back(plain_tx("foreign"));
  block.push_back(plain_tx("kept"));  // listed twice

  CapturedLog log("warn");
  EXPECT_EQ(fabric_return_abandoned(*f, block, kAnchorSlot + 3), 1u);
  EXPECT_TRUE(log.contains("[FABRIC RETURN] Returned 1/1 overflow TXs (slot=1003, rejected=0)"));
  EXPECT_EQ(fabric_pending_total(*f), 2u);  // "kept" back, "queued" once
  const std::string kept = transaction::canonical_tx_hash(plain_tx("kept"));
  EXPECT_EQ(f->receipts.receipt_get(kept)->kind, TxStatusKind::Pending);
  EXPECT_TRUE(fabric_has_signature(*f, plain_tx("kept").signature));
  EXPECT_FALSE(fabric_has_signature(*f, plain_tx("final").signature));
  EXPECT_FALSE(fabric_has_signature(*f, plain_tx("foreign").signature));
  // Nothing left to give back: the returned one is queued now.
  EXPECT_EQ(fabric_return_abandoned(*f, block, kAnchorSlot + 3), 0u);
  EXPECT_EQ(fabric_pending_total(*f), 2u);
}

}  // namespace
}  // namespace velta::tx_fabric
