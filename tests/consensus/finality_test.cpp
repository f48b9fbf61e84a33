#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "consensus/finality.hpp"
#include "testing/captured_log.hpp"
#include "util/base58.hpp"
#include "util/hex.hpp"

namespace velta::consensus {
namespace {

using test_support::CapturedLog;
using util::log::Level;

Hash32 bytes32(std::uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}
std::string hex_of(std::uint8_t b) { return util::hex_encode(bytes32(b)); }
std::string validator_hex(std::uint64_t n) { return fmt::format("{:064x}", n + 1); }

TEST(DecodeHash, Forms) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<Hash32> expected;
  };
  const Hash32 b = bytes32(0xab);
  const std::vector<Case> cases = {
      {"lowercase hex", hex_of(0xab), b},
      {"uppercase hex", "ABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABAB", b},
      {"base58", util::base58_encode(b), b},
      {"64 base58 characters that are not hex", std::string(64, 'z'), std::nullopt},
      {"empty", "", std::nullopt},
      {"base58 of 33 bytes", util::base58_encode(Bytes(33, 0xff)), std::nullopt},
      {"63 hex digits", hex_of(0xab).substr(1), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_hash(c.text), c.expected) << c.name;
}

TEST(DecodeHash, MalformedInputIsLoggedShortAndQuoted) {
  CapturedLog log;
  EXPECT_FALSE(decode_hash("not\"a-hash-at-all-0123456789"));
  EXPECT_TRUE(log.has(R"(decode_hash: malformed hash input (len=28, value="not\"a-hash-at-al"), rejecting)",
                      Level::error));
}

TEST(FinalityTracker, CountsEachValidatorOncePerBlock) {
  FinalityTracker t;
  CapturedLog log;
  EXPECT_FALSE(t.process_vote_deduped(5, hex_of(1), 10, 1000, validator_hex(1)));
  // The same block in base58 is the same key: a duplicate.
  EXPECT_FALSE(t.process_vote_deduped(5, util::base58_encode(bytes32(1)), 10, 1000, validator_hex(1)));
  EXPECT_TRUE(log.has("[FINALITY] Duplicate vote from validator for slot 5 — ignored", Level::debug));
  EXPECT_EQ(t.block_weights().at(SlotBlock{5, bytes32(1)}), 10u);
  // Another block of the same slot counts (no equivocation check here).
  EXPECT_FALSE(t.process_vote_deduped(5, hex_of(2), 10, 1000, validator_hex(1)));
  EXPECT_EQ(t.block_weights().at(SlotBlock{5, bytes32(2)}), 10u);
}

TEST(FinalityTracker, RefusedInputChangesNothing) {
  struct Case {
    const char* name;
    std::string block;
    std::string validator;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"empty validator", hex_of(1), "",
       "[SECURITY] process_vote_deduped called with empty validator_id for slot 3 — vote rejected to prevent dedup "
       "bypass"},
      {"empty block", "", validator_hex(1), "[FINALITY] process_vote_deduped: malformed block_hash for slot 3"},
      {"non-hex 64 characters", std::string(64, 'z'), validator_hex(1),
       "[FINALITY] process_vote_deduped: malformed block_hash for slot 3"},
      {"33-byte validator", hex_of(1), util::base58_encode(Bytes(33, 0xff)),
       "[FINALITY] process_vote_deduped: malformed validator_id for slot 3"},
  };
  for (const auto& c : cases) {
    FinalityTracker t;
    CapturedLog log;
    EXPECT_FALSE(t.process_vote_deduped(3, c.block, 10, 10, c.validator)) << c.name;
    EXPECT_EQ(log.count(c.line), 1u) << c.name;
    EXPECT_TRUE(t.vote_dedup().empty() && t.block_weights().empty() && t.confirmed_slots().empty()) << c.name;
  }
}

TEST(FinalityTracker, ConfirmsOnceAboveHalfOfTheTotal) {
  FinalityTracker t;
  CapturedLog log;
  EXPECT_FALSE(t.process_vote_deduped(7, hex_of(1), 50, 100, validator_hex(1)));
  EXPECT_EQ(t.confirmed_slots().at(7), false);
  EXPECT_TRUE(t.process_vote_deduped(7, hex_of(1), 1, 100, validator_hex(2)));  // 51
  EXPECT_FALSE(t.process_vote_deduped(7, hex_of(1), 1, 100, validator_hex(3)));
  EXPECT_FALSE(t.process_vote_deduped(7, hex_of(2), 99, 100, validator_hex(4)));  // another block: already done
  EXPECT_EQ(log.count("Slot 7 CONFIRMED (weight 51/100)"), 1u);
  EXPECT_EQ(log.count("CONFIRMED"), 1u);

  FinalityTracker no_stake;
  EXPECT_FALSE(no_stake.process_vote_deduped(7, hex_of(1), 500, 0, validator_hex(1)));
  EXPECT_EQ(no_stake.block_weights().at(SlotBlock{7, bytes32(1)}), 500u);
  EXPECT_TRUE(no_stake.confirmed_slots().empty());
}

TEST(FinalityTracker, HardCapKeepsTheLast4096Slots) {
  FinalityTracker t;
  // 2,200 entries at slots 5,000..7,199, then a vote at slot 10,000.
  for (std::uint64_t s = 5000; s < 7200; ++s) t.process_vote_deduped(s, hex_of(1), 1, 0, validator_hex(1));
  ASSERT_EQ(t.vote_dedup().size(), 2200u);
  CapturedLog log;
  t.process_vote_deduped(10000, hex_of(1), 1, 0, validator_hex(1));
  EXPECT_TRUE(log.has("[ATTESTATION] vote_dedup hard-capped: pruned entries below slot 5904 (current_slot=10000)",
                      Level::warn));
  EXPECT_EQ(t.vote_dedup().size(), 7200u - 5904u + 1u);
  EXPECT_EQ(t.block_weights().size(), t.vote_dedup().size());
  for (const auto& [key, _] : t.vote_dedup()) EXPECT_GE(key.slot, 5904u);
  EXPECT_TRUE(t.vote_dedup().contains(SlotBlock{10000, bytes32(1)}));
}

TEST(FinalityTracker, PruneKeepsTheLastHundredSlots) {
  FinalityTracker t;
  for (std::uint64_t s : {10, 149, 150, 300}) t.process_vote_deduped(s, hex_of(1), 9, 10, validator_hex(1));
  ASSERT_EQ(t.confirmed_slots().size(), 4u);
  prune_finality_tracker(t, 250);
  EXPECT_EQ(t.confirmed_slots().size(), 2u);
  EXPECT_EQ(t.vote_dedup().size(), 2u);
  EXPECT_EQ(t.block_weights().size(), 2u);
  EXPECT_FALSE(t.confirmed_slots().contains(149));
  prune_finality_tracker(t, 99);  // bound 0: nothing goes
  EXPECT_EQ(t.vote_dedup().size(), 2u);
}

}  // namespace
}  // namespace velta::consensus
