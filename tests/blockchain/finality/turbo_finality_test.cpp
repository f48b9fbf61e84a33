#include "blockchain/finality/turbo_finality.hpp"

#include <gtest/gtest.h>

#include <bit>

#include "runtime/testing.hpp"
#include "testing/captured_log.hpp"
#include "util/hex.hpp"

namespace velta::blockchain {
namespace {

using runtime::run_to_completion;

Hash32 filled(std::uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

struct Voter {
  Hash32 id;
  BlsKeypair keys;
};

// Validators with ids 1, 2, ... and key pairs derived from their ids.
struct TurboFixture {
  std::shared_ptr<TurboFinality> engine = std::make_shared<TurboFinality>();
  std::vector<Voter> voters;

  explicit TurboFixture(std::initializer_list<std::uint64_t> stakes) {
    for (std::uint64_t stake : stakes) add(stake);
  }
  const Voter& add(std::uint64_t stake, bool register_it = true) {
    Hash32 id = filled(static_cast<std::uint8_t>(voters.size() + 1));
    voters.push_back({id, derive_bls_key(id)});
    if (register_it) run_to_completion(turbo_update_validator_stake(engine, id, voters.back().keys.public_key, stake));
    return voters.back();
  }
  TurboVote vote(std::size_t who, std::uint64_t slot, std::uint8_t block = 0xaa, std::uint8_t is_yes = 1) const {
    return create_turbo_vote(slot, filled(block), filled(0xbb), slot / kTurboSlotsPerEpoch, voters[who].id,
                             voters[who].keys, is_yes);
  }
  std::optional<FinalityCertificate> process(const TurboVote& v) {
    return run_to_completion(turbo_process_vote(engine, v));
  }
  TurboFinalityMetrics metrics() { return *run_to_completion(engine->metrics.read()); }
  std::uint64_t total() { return *run_to_completion(engine->total_stake.read()); }
};

std::size_t bits_set(const Bytes& bitmap) {
  std::size_t n = 0;
  for (auto b : bitmap) n += static_cast<std::size_t>(std::popcount(b));
  return n;
}

TEST(TurboVoteMessage, GoldenBytes) {
  const auto m = turbo_vote_message(0x0102030405060708ULL, filled(0xaa), filled(0xbb), 5, 1);
  const std::string expected = "545552424f2d564f54452d56313a" "0807060504030201" + std::string(64, 'a') +
                               std::string(64, 'b') + "0500000000000000" "01";
  EXPECT_EQ(util::hex_encode(m), expected);
}

TEST(TurboBls, DerivationIsDeterministic) {
  const Hash32 seed = filled(7);
  const BlsKeypair a = derive_bls_key(seed);
  const BlsKeypair b = derive_bls_key(seed);
  EXPECT_TRUE(a.secret == b.secret);
  EXPECT_TRUE(a.ikm == b.ikm);
  EXPECT_EQ(a.public_key.bytes, b.public_key.bytes);
  EXPECT_EQ(derive_bls_public_key(seed).bytes, a.public_key.bytes);
  Hash32 other = seed;
  other[31] ^= 1;
  EXPECT_NE(derive_bls_public_key(other).bytes, a.public_key.bytes);
}

TEST(TurboBls, DerivationWarnsOnlyForTheKeyPair) {
  test_support::CapturedLog log;
  (void)derive_bls_key(filled(3));
  (void)derive_bls_public_key(filled(3));
  EXPECT_EQ(log.count("BLS key derived from Ed25519 seed (coupled lifecycle)"), 1u);
}

TEST(TurboBls, VoteSignaturesVerifyAgainstTheirOwnKeyOnly) {
  TurboFixture f({1});
  f.add(1, false);
  TurboVote v = f.vote(0, 9);
  EXPECT_TRUE(verify_turbo_vote(v));
  TurboVote changed = v;
  changed.slot = 10;
  EXPECT_FALSE(verify_turbo_vote(changed));
  TurboVote other_key = v;
  other_key.bls_pubkey = f.voters[1].keys.public_key;
  EXPECT_FALSE(verify_turbo_vote(other_key));
  TurboVote undecodable = v;
  undecodable.bls_pubkey = BlsPublicKey{std::nullopt, {}};
  EXPECT_FALSE(verify_turbo_vote(undecodable));
  // A key given only as bytes is decoded.
  TurboVote bytes_only = v;
  bytes_only.bls_pubkey.point.reset();
  EXPECT_TRUE(verify_turbo_vote(bytes_only));
}

crypto::bls::SecretKey small_secret(std::uint8_t v) {
  crypto::bls::SecretKey sk;
  sk.data()[31] = v;
  return sk;
}

TEST(TurboBls, AggregateCases) {
  EXPECT_FALSE(bls_aggregate_signatures({}));
  BlsSignatureBytes arbitrary;
  arbitrary.fill(0x5a);
  const BlsSignatureBytes one[] = {arbitrary};
  EXPECT_EQ(bls_aggregate_signatures(one), arbitrary);

  const std::uint8_t msg[] = {1, 2, 3};
  const auto s5 = bls_sign(small_secret(5), msg);
  const BlsSignatureBytes twice[] = {s5, s5};
  EXPECT_EQ(bls_aggregate_signatures(twice), bls_sign(small_secret(10), msg));

  test_support::CapturedLog log;
  const BlsSignatureBytes three[] = {s5, arbitrary, s5};
  EXPECT_FALSE(bls_aggregate_signatures(three));
  EXPECT_EQ(log.count("BLS aggregate: 1 of 3 signatures failed to parse"), 1u);
}

TEST(TurboRegistry, OrderIndexAndTotals) {
  TurboFixture f({5, 5});
  f.add(9);
  auto validators = *run_to_completion(f.engine->validators.read());
  auto index = *run_to_completion(f.engine->validator_index.read());
  ASSERT_EQ(validators.size(), 3u);
  EXPECT_EQ(validators[0].validator, f.voters[2].id);
  EXPECT_EQ(validators[1].validator, f.voters[0].id);
  EXPECT_EQ(validators[2].validator, f.voters[1].id);
  for (std::size_t i = 0; i < validators.size(); ++i) EXPECT_EQ(index.at(validators[i].validator), i);
  EXPECT_EQ(f.total(), 19u);
  // An update changes the total by the difference and keeps the order.
  run_to_completion(turbo_update_validator_stake(f.engine, f.voters[2].id, f.voters[2].keys.public_key, 1));
  EXPECT_EQ(f.total(), 11u);
  EXPECT_EQ(run_to_completion(f.engine->validators.read())->front().validator, f.voters[2].id);
}

TEST(TurboRegistry, UpdateSaturatesAtZero) {
  TurboFixture f({10});
  *run_to_completion(f.engine->total_stake.write()) = 7;
  run_to_completion(turbo_update_validator_stake(f.engine, f.voters[0].id, f.voters[0].keys.public_key, 4));
  EXPECT_EQ(f.total(), 4u);
}

TEST(TurboMetrics, TargetAndDeadlineBounds) {
  auto engine = std::make_shared<TurboFinality>();
  for (double l : {100.0, 150.0, 150.1}) run_to_completion(turbo_record_certification(engine, l, 0.5));
  const auto m = *run_to_completion(engine->metrics.read());
  EXPECT_EQ(m.certificates_generated, 3u);
  EXPECT_EQ(m.within_target_count, 1u);
  EXPECT_EQ(m.within_deadline_count, 2u);
  EXPECT_DOUBLE_EQ(m.min_finality_ms, 100.0);
  EXPECT_DOUBLE_EQ(m.max_finality_ms, 150.1);
  EXPECT_DOUBLE_EQ(m.pipeline_utilization, 0.5);
}

TEST(TurboMetrics, PercentileAndTrim) {
  auto engine = std::make_shared<TurboFinality>();
  run_to_completion(turbo_record_certification(engine, 42.0, 0));
  auto m = *run_to_completion(engine->metrics.read());
  EXPECT_DOUBLE_EQ(m.min_finality_ms, 42.0);
  EXPECT_DOUBLE_EQ(m.max_finality_ms, 42.0);
  EXPECT_DOUBLE_EQ(m.avg_finality_ms, 42.0);
  EXPECT_DOUBLE_EQ(m.p99_finality_ms, 42.0);

  engine = std::make_shared<TurboFinality>();
  for (int i = 1; i <= 100; ++i) run_to_completion(turbo_record_certification(engine, i, 0));
  EXPECT_DOUBLE_EQ(run_to_completion(engine->metrics.read())->p99_finality_ms, 100.0);

  engine = std::make_shared<TurboFinality>();
  for (int i = 1; i <= 10'001; ++i) run_to_completion(turbo_record_certification(engine, i, 0));
  EXPECT_EQ(run_to_completion(engine->latency_samples.read())->size(), 5'001u);
  m = *run_to_completion(engine->metrics.read());
  EXPECT_DOUBLE_EQ(m.min_finality_ms, 5'001.0);
  EXPECT_DOUBLE_EQ(m.avg_finality_ms, 7'501.0);
}

TEST(TurboIntake, SecondVoteOfFortyThirtyThirtyCertifies) {
  TurboFixture f({40, 30, 30});
  test_support::CapturedLog log;
  EXPECT_FALSE(f.process(f.vote(0, 5)));
  auto cert = f.process(f.vote(1, 5));
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->signed_stake, 70u);
  EXPECT_EQ(cert->total_stake, 100u);
  EXPECT_EQ(cert->signer_count, 2u);
  EXPECT_EQ(cert->signer_bitmap, Bytes{0x03});
  EXPECT_EQ(bits_set(cert->signer_bitmap), cert->signer_count);
  EXPECT_EQ(cert->certificate_hash, finality_certificate_digest(*cert));
  // The aggregate is the sum of the two vote signatures.
  const BlsSignatureBytes both[] = {f.vote(0, 5).bls_signature, f.vote(1, 5).bls_signature};
  EXPECT_EQ(cert->aggregate_signature, bls_aggregate_signatures(both));
  EXPECT_EQ(log.count("TURBO FINALITY: Slot 5 certified in"), 1u);
  EXPECT_EQ(run_to_completion(f.engine->certificates.read())->count(5), 1u);
  const auto m = f.metrics();
  EXPECT_EQ(m.certificates_generated, 1u);
  EXPECT_EQ(m.total_votes_processed, 2u);
  EXPECT_DOUBLE_EQ(m.pipeline_utilization, 0.25);
}

TEST(TurboIntake, ThresholdsByTotal) {
  struct Case {
    std::uint64_t total, threshold;
  };
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{3, 2}, Case{4, 3}, Case{100, 67}}) {
    EXPECT_EQ(turbo_threshold(c.total), c.threshold) << c.total;
  }
  EXPECT_EQ(turbo_threshold(UINT64_MAX), UINT64_MAX / 3 * 2);  // no overflow
  TurboFixture zero({0});
  EXPECT_TRUE(zero.process(zero.vote(0, 1)));
}

TEST(TurboIntake, ForkVoteDroppedAndLateVoterKeepsTotal) {
  TurboFixture f({40, 30, 30});
  EXPECT_FALSE(f.process(f.vote(0, 8)));           // fixes block 0xaa
  EXPECT_FALSE(f.process(f.vote(1, 8, 0xcc)));     // another block: dropped
  EXPECT_EQ(f.metrics().total_votes_processed, 1u);
  f.add(1000);                                      // registered after the slot began
  auto cert = f.process(f.vote(3, 8));
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->total_stake, 100u);
  EXPECT_EQ(cert->signed_stake, 1040u);
}

TEST(TurboIntake, DuplicatesAndCopiesAfterCertification) {
  TurboFixture f({40, 30, 30});
  EXPECT_FALSE(f.process(f.vote(0, 3)));
  EXPECT_FALSE(f.process(f.vote(0, 3)));
  EXPECT_EQ(f.metrics().duplicate_votes_rejected, 1u);
  auto cert = f.process(f.vote(1, 3));
  ASSERT_TRUE(cert);
  EXPECT_EQ(f.process(f.vote(1, 3)), cert);  // accepted before: a duplicate, and a copy
  EXPECT_EQ(f.metrics().duplicate_votes_rejected, 2u);
  EXPECT_EQ(f.process(f.vote(2, 3)), cert);  // never voted: a copy, counted nowhere
  EXPECT_EQ(f.process(f.vote(2, 3)), cert);
  const auto m = f.metrics();
  EXPECT_EQ(m.duplicate_votes_rejected, 2u);
  EXPECT_EQ(m.total_votes_processed, 2u);
  EXPECT_EQ(m.certificates_generated, 1u);
}

TEST(TurboIntake, InvalidSignatureCountedBeforeRegistration) {
  TurboFixture f({40});
  f.add(1, false);
  TurboVote bad = f.vote(1, 2);
  bad.bls_signature = f.vote(1, 3).bls_signature;
  EXPECT_FALSE(f.process(bad));
  EXPECT_EQ(f.metrics().invalid_votes_rejected, 1u);
  EXPECT_FALSE(f.process(f.vote(1, 2)));  // valid but unregistered: no counter
  const auto m = f.metrics();
  EXPECT_EQ(m.invalid_votes_rejected, 1u);
  EXPECT_EQ(m.total_votes_processed, 0u);
}

TEST(TurboIntake, NoVoteCountsLikeYes) {
  TurboFixture f({1, 1});
  EXPECT_FALSE(f.process(f.vote(0, 4, 0xaa, 0)));
  EXPECT_TRUE(f.process(f.vote(1, 4, 0xaa, 0)));
}

TEST(TurboIntake, OldAggregationsRetire) {
  TurboFixture f({1, 1, 1});
  EXPECT_FALSE(f.process(f.vote(0, 10)));
  EXPECT_FALSE(f.process(f.vote(0, 10 + kTurboAggregationWindow)));
  EXPECT_EQ(run_to_completion(f.engine->aggregations.read())->size(), 2u);
  EXPECT_FALSE(f.process(f.vote(0, 11 + kTurboAggregationWindow)));
  auto aggs = run_to_completion(f.engine->aggregations.read());
  EXPECT_EQ(aggs->size(), 2u);
  EXPECT_FALSE(aggs->contains(10));
}

TEST(FinalityCertificate, DigestCoversBitmapButNotCountsOrTimes) {
  FinalityCertificate a;
  a.slot = 9;
  a.signer_bitmap = Bytes{0x01, 0x01};
  FinalityCertificate b = a;
  b.signer_count = 7;
  b.created_at_ns = 123;
  b.latency_ns = 456;
  EXPECT_EQ(finality_certificate_digest(a), finality_certificate_digest(b));
  for (std::size_t byte = 0; byte < 2; ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      FinalityCertificate c = a;
      c.signer_bitmap[byte] ^= static_cast<std::uint8_t>(1 << bit);
      EXPECT_NE(finality_certificate_digest(c), finality_certificate_digest(a)) << byte << ":" << bit;
    }
  }
}

TEST(FinalityCertificate, NineValidatorsTakeTwoBitmapBytes) {
  TurboFixture f({9, 8, 7, 6, 5, 4, 3, 2, 1});
  // Positions follow stake; the ninth (stake 1) sets the low bit of the second byte.
  std::optional<FinalityCertificate> cert;
  for (std::size_t v : {8u, 0u, 1u, 2u, 3u}) cert = f.process(f.vote(v, 6));
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->signer_bitmap, (Bytes{0x0f, 0x01}));
  EXPECT_EQ(cert->signed_stake, 31u);
}

FinalityCertificate cert_at(std::uint64_t slot, std::uint32_t signers = 0) {
  FinalityCertificate c;
  c.slot = slot;
  c.signer_count = signers;
  return c;
}

TEST(FinalityCertificate, StoresEvictTheSmallestSlot) {
  auto full_store = [] {
    auto store = std::make_unique<FinalityCertificateStore>();
    for (std::uint64_t s = 1; s <= 256; ++s) store->store(cert_at(s));
    return store;
  };
  auto store = full_store();
  store->store(cert_at(300));
  EXPECT_EQ(store->size(), 256u);
  EXPECT_FALSE(store->get(1));
  auto replaced = full_store();
  replaced->store(cert_at(200, 3));
  EXPECT_EQ(replaced->size(), 255u);
  EXPECT_FALSE(replaced->get(1));
  EXPECT_EQ(replaced->get(200)->signer_count, 3u);

  std::map<std::uint64_t, FinalityCertificate> engine_map;
  for (std::uint64_t s = 1000; s <= 2023; ++s) insert_engine_certificate(engine_map, cert_at(s));
  insert_engine_certificate(engine_map, cert_at(5));
  EXPECT_EQ(engine_map.size(), 1024u);
  EXPECT_FALSE(engine_map.contains(5));
  insert_engine_certificate(engine_map, cert_at(3000));
  EXPECT_EQ(engine_map.size(), 1024u);
  EXPECT_FALSE(engine_map.contains(1000));
}

}  // namespace
}  // namespace velta::blockchain
