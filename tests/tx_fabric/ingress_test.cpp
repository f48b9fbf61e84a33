#include "tx_fabric/ingress.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support.hpp"
#include "testing/scoped_env.hpp"

namespace velta::tx_fabric {
namespace {

using namespace test;
using transaction::TransactionType;
using transaction::TxOrigin;

std::string admit_outcome(TxFabric& f, transaction::Transaction tx, bool verified = true) {
  auto r = fabric_admit_transaction(f, std::move(tx), kAnchorSlot, verified, false);
  return r ? std::string("ok ") + std::string(lane_name(r->lane)) : r.error().text;
}

TEST(FabricIngest, Table) {
  struct Case {
    const char* name;
    transaction::Transaction tx;
    FabricConfig config;
    std::string expected;
  };
  FabricConfig high_min;
  high_min.min_fee = 6'000;
  auto sized = [](std::size_t total) {
    transaction::Transaction t = plain_tx("");
    t.from = std::string(8'000 - t.to.size(), 'f');  // with the recipient's key, 8,000
    t.signature = std::string(total - 8'000, 's');
    return t;
  };
  transaction::Transaction vote = plain_tx("voter", 1, 10'000, TransactionType::Vote);
  vote.origin = TxOrigin::Synthetic;
  transaction::Transaction stake = plain_tx("staker", 1, 25'000, TransactionType::StakeDelegate);
  stake.amount = 1'000'000'000;  // the smallest delegation, to a validator key the type rules take
  stake.to = "79hCw8LwjZL9fwfki5KqBeQtx6vkR95r3McTYxpdTaSd";
  transaction::Transaction call = plain_tx("caller", 1, 500'000, TransactionType::ContractCall);
  const std::vector<Case> cases = {
      {"fee 4,999", plain_tx("a", 1, 4'999), {},
       "Validation error: transaction fee 4999 is below deterministic consensus minimum 5000"},
      {"fee 5,000", plain_tx("a", 1, 5'000), {}, "ok Payment"},
      {"fee under the fabric minimum", plain_tx("a", 1, 5'500), high_min, "fee 5500 below minimum 6000"},
      {"size 12,064", sized(12'064), {}, "ok Payment"},
      {"size 12,065", sized(12'065), {}, "tx exceeds max size"},
      {"synthetic vote", vote, {}, "ok Bulk"},
      {"stake delegate", stake, {}, "ok Validator"},
      {"contract call", call, {}, "ok Contract"},
  };
  for (const auto& c : cases) {
    auto f = small_fabric(c.config);
    EXPECT_EQ(admit_outcome(*f, c.tx), c.expected) << c.name;
  }
}

TEST(FabricIngest, PriorityFeeTiersAndScore) {
  struct Tier {
    std::uint64_t priority_fee;
    std::uint8_t cls;
    double base;
  };
  for (const auto& t : std::vector<Tier>{{999, 0, 100}, {1'000, 1, 1'000}, {9'999, 1, 1'000}, {10'000, 2, 10'000},
                                         {49'999, 2, 10'000}, {50'000, 3, 100'000}}) {
    transaction::Transaction tx = plain_tx("a");
    tx.priority_fee = t.priority_fee;
    auto p = lane_placement(tx);
    EXPECT_EQ(p.priority_class, t.cls) << t.priority_fee;
    EXPECT_EQ(p.base_score, t.base) << t.priority_fee;
  }
  auto f = small_fabric();
  auto r = fabric_admit_transaction(*f, plain_tx("a"), kAnchorSlot, true, false);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->score, 5'100.0);
  EXPECT_EQ(r->lane, FabricLane::Payment);
  EXPECT_EQ(f->lane_admissions_get(FabricLane::Payment), 1u);
  EXPECT_EQ(fabric_pending_total(*f), 1u);
  EXPECT_EQ(f->receipts.receipt_get(r->tx_hash)->kind, TxStatusKind::Pending);
}

TEST(FabricIngest, ContentionSurchargeAndHardLimit) {
  auto f = small_fabric();
  AccountAccess hot;
  hot.writes = {"hot"};
  for (int i = 0; i < 50'001; ++i) f->contention.contention_acquire(hot);
  EXPECT_EQ(hotspot_required_fee(f->config, 50'001), 5'005u);
  EXPECT_EQ(admit_outcome(*f, plain_tx("hot", 1, 5'004)), "hotspot surcharge: contention=50001 requires fee >= 5005 (got 5004)");
  EXPECT_EQ(admit_outcome(*f, plain_tx("hot", 1, 5'005)), "ok Payment");

  FabricConfig low;
  low.soft_contention_limit = 1;
  low.hard_contention_limit = 2;
  auto g = small_fabric(low);
  for (int i = 0; i < 3; ++i) g->contention.contention_acquire(hot);
  EXPECT_EQ(admit_outcome(*g, plain_tx("hot", 1, 1'000'000)), "hotspot hard reject: contention 3 exceeds hard limit 2");
  FabricConfig steep;
  steep.soft_contention_limit = 10;
  steep.surcharge_per_contention = 1.0;
  EXPECT_EQ(hotspot_required_fee(steep, 0), 0u);  // negative clamps to 0
  steep.surcharge_per_contention = 1e300;
  EXPECT_EQ(hotspot_required_fee(steep, 11), UINT64_MAX);  // beyond the range clamps to the largest
}

TEST(FabricIngest, ConcurrentSubmissionsOfOneHashAdmitOnce) {
  for (int round = 0; round < 20; ++round) {
    auto f = small_fabric();
    std::atomic<int> admitted{0};
    std::atomic<bool> go{false};
    auto submit = [&] {
      while (!go.load()) std::this_thread::yield();
      if (fabric_admit_transaction(*f, plain_tx("a"), kAnchorSlot, true, false)) admitted.fetch_add(1);
    };
    std::thread a(submit), b(submit);
    go.store(true);
    a.join();
    b.join();
    EXPECT_EQ(admitted.load(), 1);
    EXPECT_EQ(f->counters.total_rejected_dup.load(), 1u);
    EXPECT_EQ(f->counters.total_rejected.load(), 0u);
    EXPECT_EQ(fabric_pending_total(*f), 1u);
  }
}

TEST(FabricIngest, PlainPathChecks) {
  auto f = small_fabric();
  transaction::Transaction good = signed_transfer(1);
  good.tx_hash = "client-chosen";
  CapturedLog log("debug");
  auto r = fabric_ingest(good, kAnchorSlot, false, *f, f->main_lanes);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->tx_hash, transaction::canonical_tx_hash(good));
  EXPECT_EQ(log.count("[TxFabric] Normalized caller-provided tx_hash from 'client-chosen' to '" + r->tx_hash + "'"), 1u);

  transaction::Transaction forged = signed_transfer(2);
  forged.amount = 2;
  EXPECT_EQ(admit_outcome(*f, forged, false), "signature verification failed");

  transaction::Transaction evm = signed_transfer(3);
  evm.transaction_type = TransactionType::EvmTransfer;
  EXPECT_EQ(admit_outcome(*f, evm, false), "signature verification failed");

  transaction::Transaction unknown_anchor = signed_transfer(4);
  unknown_anchor.recent_blockhash.fill(0x01);
  EXPECT_TRUE(admit_outcome(*f, unknown_anchor, false).find("is not a known canonical block") != std::string::npos);

  auto no_db = tx_fabric_new({}, [] {
    FabricSizing s;
    s.dedup.bloom_bits = 1 << 12;
    return s;
  }());
  EXPECT_EQ(admit_outcome(*no_db, signed_transfer(5), false), "ingress unavailable: database not initialized");
}

TEST(FabricIngest, CompactActivationSlot) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t slot;
    bool active;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, 1'000'000, false}, {"100", 99, false}, {" +100 ", 100, true},
                                         {"-1", 5, false}, {"+", 5, false}}) {
    test_support::ScopedEnv env("VELTA_COMPACT_TX_ACTIVATION_SLOT", c.value);
    EXPECT_EQ(compact_signing_active(c.slot), c.active) << c.value.value_or("<unset>") << " at " << c.slot;
  }
}

TEST(FabricIngest, LaneRefusalReleasesEverythingAndAllowsResubmission) {
  FabricConfig one_per_sender;
  one_per_sender.per_sender_cap = 1;
  auto f = small_fabric(one_per_sender);
  ASSERT_TRUE(fabric_admit_transaction(*f, plain_tx("a", 1), kAnchorSlot, true, false));
  transaction::Transaction second = plain_tx("a", 2);
  const std::string hash = transaction::canonical_tx_hash(second);
  auto refused = fabric_admit_transaction(*f, second, kAnchorSlot, true, false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text.starts_with("sender a exceeds per-sender cap 1 in lane Payment"));
  EXPECT_FALSE(f->dedup.is_duplicate_transaction(hash));
  EXPECT_FALSE(f->non_system_claims->contains(hash));
  EXPECT_EQ(f->non_system_claims->depth(), 1u);
  EXPECT_EQ(f->receipts.receipt_get(hash)->kind, TxStatusKind::Rejected);
  EXPECT_EQ(f->contention.count("a"), std::optional<std::uint32_t>(1));
  EXPECT_EQ(f->counters.total_rejected.load(), 1u);
}

}  // namespace
}  // namespace velta::tx_fabric
