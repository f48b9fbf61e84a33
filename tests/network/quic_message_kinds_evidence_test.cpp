#include "network/quic_message_kinds_evidence.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "crypto/ed25519.hpp"
#include "network/inbound_validator_rules.hpp"
#include "testing/captured_log.hpp"
#include "util/base58.hpp"
#include "util/hex.hpp"

namespace velta::network::quic_evidence_test {
namespace {

using util::log::Level;

crypto::Ed25519KeyPair evidence_key() {
  crypto::Ed25519Seed seed;
  for (std::size_t i = 0; i < seed.size(); ++i) seed.data()[i] = static_cast<std::uint8_t>(40 + i);
  return crypto::ed25519_keypair_from_seed(seed);
}

Hash32 filled(std::uint8_t b) {
  Hash32 h{};
  h.fill(b);
  return h;
}

// A side of evidence: the block hash and signature texts of a real vote.
struct Side {
  std::string hash;
  std::string sig;
};
Side signed_side(std::uint64_t slot, std::uint8_t block, const Hash32& parent = Hash32{}) {
  auto v = vornic::new_signed_vote(slot, filled(block), parent, 0, evidence_key(), true);
  return {util::hex_encode(v.block_hash), util::base58_encode(v.signature)};
}

std::string validator_id() { return util::base58_encode(evidence_key().public_key); }

consensus::SlashingEvidence double_vote(std::uint64_t slot, Side a, Side b) {
  const std::string zero = util::hex_encode(Hash32{});
  return {validator_id(), slot, a.hash, b.hash, zero, zero, a.sig, b.sig};
}

// In-memory evidence sets and a recording slash.
struct Fakes {
  std::set<std::string> processed;
  std::set<std::pair<std::string, std::uint64_t>> slashed;
  std::vector<std::string> slashes;
  int verifications = 0;

  EvidenceServices services() {
    EvidenceServices s;
    s.evidence_processed = [this](const std::string& k) { return processed.contains(k); };
    s.record_evidence = [this](const std::string& k) { processed.insert(k); };
    s.slashed_at = [this](const std::string& v, std::uint64_t i) { return slashed.contains({v, i}); };
    s.record_slashed_at = [this](const std::string& v, std::uint64_t i) { slashed.insert({v, i}); };
    s.verify_pair = [this](const vornic::SignedVote& a, const vornic::SignedVote& b) {
      ++verifications;
      return verify_vote_pair(a, b);
    };
    s.spawn_slash = [this](std::string v) { slashes.push_back(std::move(v)); };
    return s;
  }
};

TEST(QuicEvidenceTest, KeysDoNotDependOnWhichSideComesFirst) {
  consensus::SlashingEvidence e{"val", 7, "bbb", "aaa", "", "", "", ""};
  EXPECT_EQ(double_vote_evidence_key(e), "val|7|aaa|bbb");
  std::swap(e.hash_a, e.hash_b);
  EXPECT_EQ(double_vote_evidence_key(e), "val|7|aaa|bbb");
  consensus::SurroundVoteEvidence s{"val", 9, "h1", "s1", 1, 10, 9, "h2", "s2", 3, 8};
  consensus::SurroundVoteEvidence swapped{"val", 9, "h2", "s2", 3, 8, 9, "h1", "s1", 1, 10};
  EXPECT_EQ(surround_evidence_key(s), "surround|val|1-10|3-8");
  EXPECT_EQ(surround_evidence_key(swapped), surround_evidence_key(s));
}

TEST(QuicEvidenceTest, ForgedCopyFirstDoesNotHideTheGenuineEvidence) {
  test_support::CapturedLog log;
  Fakes fakes;
  auto services = fakes.services();
  auto genuine = double_vote(12, signed_side(12, 1), signed_side(12, 2));
  auto forged = genuine;
  forged.sig_b = forged.sig_a;
  handle_slashing_evidence(services, forged);
  EXPECT_TRUE(log.has("⚠️ [SLASH-EVIDENCE - Uni] Verification FAILED for " + validator_id().substr(0, 8), Level::warn));
  EXPECT_TRUE(fakes.slashes.empty());

  handle_slashing_evidence(services, genuine);
  ASSERT_EQ(fakes.slashes, std::vector<std::string>{validator_id()});
  // The same evidence again, sides swapped: only the receipt line, no second check.
  std::swap(genuine.hash_a, genuine.hash_b);
  std::swap(genuine.sig_a, genuine.sig_b);
  const int checks = fakes.verifications;
  handle_slashing_evidence(services, genuine);
  EXPECT_EQ(fakes.verifications, checks);
  EXPECT_EQ(fakes.slashes.size(), 1u);
}

TEST(QuicEvidenceTest, DoubleVoteCases) {
  test_support::CapturedLog log;
  Fakes fakes;
  auto services = fakes.services();
  // Equal hashes: the receipt line only.
  handle_slashing_evidence(services, double_vote(5, signed_side(5, 1), signed_side(5, 1)));
  EXPECT_EQ(fakes.verifications, 0);
  EXPECT_EQ(log.lines().size(), 1u);
  // Valid evidence for a pair already slashed at that height.
  fakes.slashed.insert({validator_id(), 6});
  handle_slashing_evidence(services, double_vote(6, signed_side(6, 1), signed_side(6, 2)));
  EXPECT_TRUE(log.has("🔁 Duplicate slashing evidence (validator " + validator_id().substr(0, 8) + ", slot 6) ignored",
                      Level::info));
  EXPECT_TRUE(fakes.slashes.empty());
  // A short identifier is logged whole.
  handle_slashing_evidence(services, consensus::SlashingEvidence{"abc", 1, "x", "y", "", "", "", ""});
  EXPECT_TRUE(log.has("🛡️ [SLASH-EVIDENCE - Uni] Received for abc slot 1 (x…, y…)", Level::info));
  EXPECT_TRUE(log.has("Verification FAILED for abc", Level::warn));
}

TEST(QuicEvidenceTest, SurroundNeedsStrictRangesAndOneSlot) {
  test_support::CapturedLog log;
  Fakes fakes;
  auto services = fakes.services();
  const auto outer = signed_side(20, 1);
  const auto inner = signed_side(20, 2);
  const auto other_slot = signed_side(21, 2);
  struct Case {
    const char* name;
    std::uint64_t outer_source, outer_target, inner_source, inner_target;
    Side inner_side;
    std::uint64_t inner_slot;
    const char* line;
    bool slashed;
  };
  const Case cases[] = {
      {"equal sources", 3, 10, 3, 8, inner, 20, "⚠️ [SURROUND-UNI] Invalid ranges from ", false},
      {"equal targets", 1, 10, 3, 10, inner, 20, "⚠️ [SURROUND-UNI] Invalid ranges from ", false},
      {"different slots", 1, 10, 3, 8, other_slot, 21, "⚠️ [SURROUND-UNI] Verification FAILED for ", false},
      {"surrounds", 1, 10, 3, 8, inner, 20, "⚖️ [SURROUND-UNI] Verified for ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.slashes.clear();
    consensus::SurroundVoteEvidence e{validator_id(), 20,         outer.hash,         outer.sig,
                                      c.outer_source, c.outer_target, c.inner_slot, c.inner_side.hash,
                                      c.inner_side.sig, c.inner_source, c.inner_target};
    handle_surround_evidence(services, e);
    EXPECT_TRUE(log.contains(std::string(c.line) + validator_id().substr(0, 8)));
    EXPECT_EQ(fakes.slashes.size(), c.slashed ? 1u : 0u);
    EXPECT_EQ(fakes.processed.contains(surround_evidence_key(e)), c.slashed);
  }
  EXPECT_TRUE(log.contains("[1,10] surrounds [3,8]"));
}

}  // namespace
}  // namespace velta::network::quic_evidence_test
