// Vote admission over a temporary database: each step's refusal, the pool's duplicate and
// equivocation rules, the signing text and the throttled ancient-gate line.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <rocksdb/db.h>

#include "crypto/ed25519.hpp"
#include "metrics/metrics.hpp"
#include "storage/proposed_blocks.hpp"
#include "storage/records.hpp"
#include "storage/schema.hpp"
#include "testing/captured_log.hpp"
#include "testing/scoped_cwd.hpp"
#include "testing/scoped_env.hpp"
#include "util/base58.hpp"
#include "util/clock.hpp"
#include "tx_fabric/fabric.hpp"
#include "util/throttle.hpp"
#include "vornic/engine/support.hpp"
#include "vornic/engine/vote_admission.hpp"

namespace velta::vornic {
namespace {

using namespace engine_test;

SignedVote signed_for(const crypto::Ed25519KeyPair& key, std::uint64_t slot, char block = 'b', bool yes = true) {
  return new_signed_vote(slot, h32(block), h32('a'), 1, key, yes);
}

class Admission : public ::testing::Test {
 protected:
  void SetUp() override {
    db = open_engine_db(dir);
    engine = std::make_unique<VornicBft>(nullptr, db, nullptr, std::make_shared<int>(1));
    engine->current_slot->store(10);
    run(engine->validator_set->write())->validators = {validator_of(alice), validator_of(bob), validator_of(carol, 0)};
    metrics::metric_cells().local_latest_slot.store(5'000);
    metrics::metric_cells().finalized_slot.store(0);
    reset_global_chain();
  }
  void TearDown() override {
    metrics::metric_cells().local_latest_slot.store(0);
    metrics::metric_cells().finalized_slot.store(0);
  }
  Result<VoteAdmission> admit(const SignedVote& vote) { return run(process_vote(*engine, vote, "test")); }
  std::size_t pooled(std::uint64_t slot) {
    auto pool = run(engine->vote_pool.read());
    auto it = pool->find(slot);
    return it == pool->end() ? 0 : it->second.size();
  }

  test_support::TempDir dir;
  std::shared_ptr<storage::Database> db;
  std::unique_ptr<VornicBft> engine;
  crypto::Ed25519KeyPair alice = seeded_key(1), bob = seeded_key(2), carol = seeded_key(3);
};

TEST_F(Admission, EachStepDecidesInOrder) {
  test_support::CapturedLog log;
  metrics::metric_cells().finalized_slot.store(4'000);  // cutoff 5,000 vs 4,000 - 1,024 = 2,976
  SignedVote forged = signed_for(alice, 2'975);
  forged.signature[0] ^= 1;
  EXPECT_EQ(admit(forged).value(), VoteAdmission::AncientDropped);
  EXPECT_EQ(admit(forged).value(), VoteAdmission::AncientDropped);
  SignedVote at_cutoff = signed_for(alice, 2'976);
  at_cutoff.signature[0] ^= 1;
  EXPECT_EQ(admit(at_cutoff).error(), "invalid vote signature");
  EXPECT_EQ(log.count("[VORNIC] Rejecting vote with invalid signature: slot=2976 source=test"), 1u);
  metrics::metric_cells().finalized_slot.store(0);
  EXPECT_EQ(admit(forged).error(), "invalid vote signature");  // no finality: nothing is ancient

  EXPECT_EQ(admit(signed_for(carol, 20)).error(), "non-consensus voter has zero eligible stake");
  EXPECT_EQ(admit(signed_for(seeded_key(9), 20)).error(), "non-consensus voter has zero eligible stake");
  EXPECT_EQ(pooled(20), 0u);

  // Accepted: written durably and pooled; the absent vote actor only costs a warning.
  EXPECT_EQ(admit(signed_for(alice, 20)).value(), VoteAdmission::Accepted);
  EXPECT_EQ(log.count("[VORNIC] consensus_manager.process_vote failed for slot 20: vote actor not initialized"), 1u);
  EXPECT_EQ(log.count("[VOTE CM] Forwarding buffered vote for slot 20"), 1u);
  EXPECT_EQ(storage::load_finality_votes(*db).value().size(), 1u);

  // Duplicate also with the other is_yes; the durable write still happens (same key).
  EXPECT_EQ(admit(signed_for(alice, 20, 'b', false)).value(), VoteAdmission::Duplicate);
  EXPECT_EQ(pooled(20), 1u);
  EXPECT_EQ(storage::load_finality_votes(*db).value().size(), 1u);

  // Equivocation: the first vote stays, the second is stored but not pooled.
  EXPECT_EQ(admit(signed_for(alice, 20, 'c')).error(), "Equivocation detected");
  EXPECT_EQ(admit(signed_for(alice, 20, 'c')).error(), "Equivocation detected");
  EXPECT_EQ(pooled(20), 1u);
  EXPECT_EQ(run(engine->vote_pool.read())->at(20)[0].block_hash, h32('b'));
  EXPECT_EQ(log.count("EQUIVOCATION DETECTED: Validator " + util::base58_encode(alice.public_key)), 2u);
  EXPECT_EQ(engine->equivocation_reports.size(), 1u);  // one slash for both copies
  EXPECT_EQ(storage::load_finality_votes(*db).value().size(), 2u);

  EXPECT_EQ(admit(signed_for(bob, 20)).value(), VoteAdmission::Accepted);
  EXPECT_EQ(pooled(20), 2u);
}

TEST_F(Admission, WindowAndLimits) {
  EXPECT_EQ(admission_slot_limit(std::nullopt, 10), 4'106u);
  EXPECT_EQ(admission_slot_limit(std::nullopt, UINT64_MAX - 5), UINT64_MAX);
  EXPECT_EQ(admission_slot_limit(std::optional<std::uint64_t>(700), 10), 700u);
  EXPECT_EQ(wall_clock_vote_limit_at(2'000'000, 1'000'000, 400), 600u);  // genesis in the future
  EXPECT_EQ(wall_clock_vote_limit_at(1'000'000, 1'000'000, 400), 600u);
  EXPECT_EQ(wall_clock_vote_limit_at(0, 4'000'999, 400), 610u);  // 4,000 ms / 400
  EXPECT_EQ(wall_clock_vote_limit_at(0, 4'000'999, 0), 4'600u);

  // Wall-clock slot W = 25 (genesis 1,000 s, now 1,010 s, 400 ms slots).
  test_support::TempDir cwd;
  test_support::ScopedCwd in(cwd.path());
  test_support::ScopedEnv env{{"GENESIS_TIME_UNIX", "1000"}, {"SLOT_MS", "400"}};
  util::FakeWallClock clock;
  clock.set_unix_millis(1'010'000);
  util::ScopedWallClock use(clock);
  test_support::CapturedLog log;
  EXPECT_EQ(admit(signed_for(alice, 625)).value(), VoteAdmission::Accepted);
  EXPECT_EQ(admit(signed_for(alice, 626)).error(), "vote slot exceeds the authenticated admission window");
  EXPECT_EQ(log.count("[VORNIC] Rejecting future/skewed vote: slot=626 current=10 wall_max=Some(625) source=test"), 1u);
}

TEST_F(Admission, CommitteeIsDeterministicAndBounded) {
  std::vector<genesis::ValidatorInfo> many;
  for (std::uint32_t i = 0; i < 400; ++i) many.push_back(validator_of(seeded_key(100 + i)));
  std::size_t in = 0;
  for (const auto& v : many) {
    const bool member = in_vote_committee(77, v.public_key, 400, 200);
    EXPECT_EQ(member, in_vote_committee(77, v.public_key, 400, 200));
    in += member ? 1 : 0;
    EXPECT_TRUE(in_vote_committee(77, v.public_key, 200, 200));
  }
  EXPECT_GT(in, 150u);
  EXPECT_LT(in, 250u);

  run(engine->validator_set->write())->validators = many;
  for (std::uint32_t i = 0; i < 400; ++i) {
    if (in_vote_committee(77, many[i].public_key, 400, 200)) continue;
    EXPECT_EQ(admit(signed_for(seeded_key(100 + i), 77)).value(), VoteAdmission::NotInCommittee);
    EXPECT_EQ(pooled(77), 0u);
    EXPECT_EQ(storage::load_finality_votes(*db).value().size(), 0u);
    break;
  }
}

TEST_F(Admission, AFailedDurableWriteKeepsThePoolEmpty) {
  ASSERT_TRUE(db->db().raw().DropColumnFamily(db->db().cf(storage::FINALITY_VOTES_CF)).ok());
  test_support::CapturedLog log;
  auto result = admit(signed_for(alice, 30));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("failed to durably persist finality vote: "));
  EXPECT_EQ(log.count("[VOTE DB] Refusing non-durable vote for slot 30 from "), 1u);
  EXPECT_EQ(pooled(30), 0u);
}

TEST_F(Admission, BlsFieldsNeverChangeTheOutcome) {
  test_support::CapturedLog log;
  SignedVote bound = signed_for(alice, 40);
  Bytes bls_key(48, 7);
  auto binding = crypto::ed25519_sign(alice, bls_key);
  bound.bls_pubkey = bls_key;
  bound.bls_pubkey_sig = Bytes(binding.begin(), binding.end());
  bound.bls_signature = Bytes(95, 1);
  EXPECT_EQ(verify_bls_binding(*bound.bls_pubkey_sig, alice.public_key, bls_key), BlsBinding::Verified);
  EXPECT_EQ(admit(bound).value(), VoteAdmission::Accepted);
  EXPECT_FALSE(log.contains("[TURBO FINALITY]"));

  SignedVote unbound = signed_for(bob, 40);
  unbound.bls_pubkey = bls_key;
  unbound.bls_pubkey_sig = Bytes(binding.begin(), binding.end());  // alice's binding
  unbound.bls_signature = Bytes(96, 1);
  EXPECT_EQ(admit(unbound).value(), VoteAdmission::Accepted);
  EXPECT_EQ(log.count("[TURBO FINALITY] unbound/invalid bls_pubkey from " + util::base58_encode(bob.public_key)), 1u);

  EXPECT_EQ(verify_bls_binding(Bytes(63, 0), alice.public_key, bls_key), BlsBinding::NoSignature);
  Bytes high(64, 0);
  high[63] = 0xE0;
  EXPECT_EQ(verify_bls_binding(high, alice.public_key, bls_key), BlsBinding::NoSignature);
  EXPECT_EQ(verify_bls_binding(Bytes(64, 0), alice.public_key, bls_key), BlsBinding::Failed);
}

TEST_F(Admission, WithoutForwardingAdmissionEndsAfterThePool) {
  VornicBft placeholder(nullptr, nullptr);
  run(placeholder.validator_set->write())->validators = {validator_of(alice)};
  test_support::CapturedLog log;
  EXPECT_EQ(run(process_vote(placeholder, signed_for(alice, 50), "test")).value(), VoteAdmission::Accepted);
  EXPECT_EQ(run(placeholder.vote_pool.read())->at(50).size(), 1u);
  EXPECT_FALSE(log.contains("consensus_manager.process_vote"));
  EXPECT_FALSE(log.contains("[VOTE CM]"));
}

TEST_F(Admission, TheAncientLineIsThrottled) {
  auto now = std::chrono::steady_clock::now() + std::chrono::hours(1);
  util::throttle_registry().set_clock([&] { return now; });
  metrics::metric_cells().finalized_slot.store(4'000);
  EXPECT_EQ(admit(signed_for(alice, 100)).value(), VoteAdmission::AncientDropped);  // settles earlier counts
  now += std::chrono::seconds(5);
  test_support::CapturedLog log;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(admit(signed_for(alice, 100)).value(), VoteAdmission::AncientDropped);
  EXPECT_EQ(log.count("[ANCIENT GATE] Dropping vote slot=100 from source=test — below finality cutoff 2976"), 1u);
  EXPECT_FALSE(log.contains("(suppressed"));
  now += std::chrono::seconds(5);
  const std::uint64_t before = util::throttled_logs_suppressed_total();
  EXPECT_EQ(admit(signed_for(alice, 100)).value(), VoteAdmission::AncientDropped);
  EXPECT_EQ(log.count("below finality cutoff 2976 (suppressed 2)"), 1u);
  EXPECT_EQ(util::throttled_logs_suppressed_total(), before + 2);
  util::throttle_registry().set_clock({});
}

TEST(ConfirmedReceipts, OnlyTheConfirmedBlocksTransactions) {
  tx_fabric::FabricSizing sizing;
  sizing.dedup.bloom_bits = 1 << 16;
  auto fabric = std::make_shared<tx_fabric::TxFabric>(tx_fabric::FabricConfig{}, sizing, tx_fabric::IngestEnvironment{});
  ASSERT_TRUE(tx_fabric::init_tx_fabric(fabric));
  auto block_with = [](char digit, const std::string& tx_hash) {
    blockchain::Block b = body_block(60, 60, hx(digit), hx('0'));
    transaction::Transaction tx;
    tx.tx_hash = tx_hash;
    b.transactions.push_back(tx);
    return b;
  };
  run(storage::PROPOSED_BLOCKS().write())->insert_or_assign(60, std::vector{block_with('a', "t-a"), block_with('b', "t-b")});
  for (const char* h : {"t-a", "t-b"}) fabric->receipt_set(h, tx_fabric::TxStatus{tx_fabric::TxStatusKind::Executed, {}});
  fabric->receipt_set("t-x", tx_fabric::TxStatus{tx_fabric::TxStatusKind::Scheduled, {}});

  run(mark_confirmed_receipts(60, hx('a')));
  EXPECT_EQ(fabric->receipts.receipt_get("t-a")->kind, tx_fabric::TxStatusKind::Confirmed);
  EXPECT_EQ(fabric->receipts.receipt_get("t-b")->kind, tx_fabric::TxStatusKind::Executed);  // a competing proposal
  run(mark_confirmed_receipts(61, hx('b')));  // no proposals held for the slot
  EXPECT_EQ(fabric->receipts.receipt_get("t-b")->kind, tx_fabric::TxStatusKind::Executed);
  run(storage::PROPOSED_BLOCKS().write())->erase(60);
}

TEST(VoteSigning, StrictFromTheConfiguredSlot) {
  const auto key = seeded_key(7);
  {
    test_support::ScopedEnv env("VELTA_STRICT_SIGNATURE_ENVELOPES_FROM_SLOT", std::nullopt);
    EXPECT_TRUE(vote_signing_message(999, "ab", "cd", 3, true).starts_with("VELTA-VOTE-V2-999-"));
    EXPECT_TRUE(verify_vote_signature(new_signed_vote(999, h32('1'), h32('2'), 3, key, true)));
  }
  SignedVote legacy, strict;
  {
    test_support::ScopedEnv env("VELTA_STRICT_SIGNATURE_ENVELOPES_FROM_SLOT", "1000");
    legacy = new_signed_vote(999, h32('1'), h32('2'), 3, key, true);
    strict = new_signed_vote(1'000, h32('1'), h32('2'), 3, key, true);
    EXPECT_EQ(vote_signing_message(999, "ab", "cd", 3, true), "VOTE-999-ab-cd-true");
    EXPECT_TRUE(vote_signing_message(1'000, "ab", "cd", 3, true).starts_with("VELTA-VOTE-V2-1000-"));
    EXPECT_TRUE(verify_vote_signature(legacy));
    EXPECT_TRUE(verify_vote_signature(strict));
  }
  test_support::ScopedEnv env("VELTA_STRICT_SIGNATURE_ENVELOPES_FROM_SLOT", std::nullopt);
  EXPECT_FALSE(verify_vote_signature(legacy));
  EXPECT_TRUE(verify_vote_signature(strict));
}

TEST(EquivocationReports, OncePerTripleWithinABoundedWindow) {
  EquivocationReports reports;
  const Ed25519PublicKeyBytes v{1};
  EXPECT_TRUE(reports.first_report(v, 10, h32('a')));
  EXPECT_FALSE(reports.first_report(v, 10, h32('a')));
  EXPECT_TRUE(reports.first_report(v, 10, h32('b')));
  EXPECT_TRUE(reports.first_report(v, 10 + EquivocationReports::kEquivocationWindowSlots + 1, h32('a')));
  EXPECT_EQ(reports.size(), 1u);                     // slot 10 fell out of the window
  EXPECT_FALSE(reports.first_report(v, 10, h32('c')));  // and stays out
}

}  // namespace
}  // namespace velta::vornic
