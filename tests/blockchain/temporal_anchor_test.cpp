#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blockchain/block_json.hpp"
#include "blockchain/temporal_anchor.hpp"
#include "blockchain/temporal_anchor_json.hpp"
#include "blockchain/temporal_anchor_rules.hpp"
#include "crypto/hash.hpp"
#include "json/text_reader.hpp"
#include "testing/env_guard.hpp"

namespace velta::blockchain {
namespace {

using testing::EnvGuard;

Hash32 filled(std::uint8_t v) {
  Hash32 h;
  h.fill(v);
  return h;
}

TEST(TemporalAnchor, HashIsSha256OfTheEightyEightByteLayout) {
  TemporalAnchor a;
  a.slot = 0x0102030405060708;
  a.previous_hash = filled(0xAA);
  a.vdf_output = filled(0xBB);
  a.vdf_iterations = 100000;
  a.timestamp_ms = 1700000000123;
  Bytes msg = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  msg.insert(msg.end(), 32, 0xAA);
  msg.insert(msg.end(), 32, 0xBB);
  for (std::uint64_t v : {a.vdf_iterations, a.timestamp_ms}) {
    for (int i = 0; i < 8; ++i) msg.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  ASSERT_EQ(msg.size(), 88u);
  EXPECT_EQ(temporal_anchor_hash(a), crypto::sha256(msg));

  // Attestations are outside the hash; the timestamp is inside.
  TemporalAnchor b = a;
  b.attestations.push_back(AnchorAttestation{});
  EXPECT_EQ(temporal_anchor_hash(b), temporal_anchor_hash(a));
  b.timestamp_ms += 1;
  EXPECT_NE(temporal_anchor_hash(b), temporal_anchor_hash(a));
}

TEST(TemporalAnchor, WorkFunction) {
  Hash32 seed = filled(0x11);
  Bytes step_input(seed.begin(), seed.end());
  step_input.insert(step_input.end(), 8, 0);
  Hash32 one = crypto::sha256(step_input);
  EXPECT_EQ(vdf_step(seed), one);
  EXPECT_EQ(vdf_compute(seed, 0), seed);
  EXPECT_EQ(vdf_compute(seed, 1), one);
  EXPECT_EQ(vdf_compute(seed, 2), vdf_step(vdf_step(seed)));
  EXPECT_EQ(vdf_compute(seed, 5), vdf_step(vdf_compute(seed, 4)));
}

// A valid anchor on top of `parent` with `iterations` steps.
TemporalAnchor child_of(const TemporalAnchor& parent, std::uint64_t slot, std::uint64_t iterations) {
  TemporalAnchor a;
  a.slot = slot;
  a.previous_hash = parent.hash;
  a.vdf_iterations = iterations;
  a.vdf_output = vdf_compute(parent.vdf_output, iterations);
  a.timestamp_ms = 42;
  a.hash = temporal_anchor_hash(a);
  return a;
}

TEST(TemporalAnchorRules, VerifyChecksInOrder) {
  TemporalAnchor parent = child_of(TemporalAnchor{}, 9, 3);
  TemporalAnchor good = child_of(parent, 10, 4);
  EXPECT_TRUE(verify_temporal_anchor(good, parent, 4).has_value());

  // Each case breaks one rule and every later one; the first broken rule is reported.
  TemporalAnchor bad_hash = good;
  bad_hash.previous_hash = filled(1);  // also breaks the chain link
  bad_hash.vdf_iterations = 1;         // and the minimum
  TemporalAnchor bad_link = bad_hash;
  bad_link.hash = temporal_anchor_hash(bad_link);
  TemporalAnchor bad_min = child_of(parent, 10, 2);
  bad_min.vdf_output = filled(0);  // also wrong work
  bad_min.hash = temporal_anchor_hash(bad_min);
  TemporalAnchor bad_work = good;
  bad_work.vdf_output = filled(0);
  bad_work.hash = temporal_anchor_hash(bad_work);

  struct Case {
    const TemporalAnchor* anchor;
    std::string message;
  };
  std::vector<Case> cases = {
      {&bad_hash, "temporal anchor self-hash mismatch (tampered or malformed)"},
      {&bad_link, "temporal anchor chain break at slot 10 (previous_hash != parent.hash)"},
      {&bad_min, "temporal anchor under-worked at slot 10: 2 iterations < required 4"},
      {&bad_work, "temporal anchor VDF output invalid at slot 10 (claimed work not actually performed)"},
  };
  for (const auto& c : cases) {
    auto r = verify_temporal_anchor(*c.anchor, parent, 4);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error(), c.message);
  }
}

TEST(TemporalAnchorRules, CeilingRefusesHugeCountsBeforeAnyWork) {
  TemporalAnchor parent;
  TemporalAnchor huge;
  huge.slot = 5;
  huge.vdf_iterations = ~std::uint64_t{0};  // would never finish if recomputed
  huge.hash = temporal_anchor_hash(huge);
  auto r = verify_temporal_anchor(huge, parent, 100000);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "temporal anchor over-worked at slot 5: 18446744073709551615 iterations > ceiling 1600000");

  // At the ceiling the work is still checked.
  TemporalAnchor at_ceiling = child_of(parent, 5, 32);
  EXPECT_TRUE(verify_temporal_anchor(at_ceiling, parent, 2).has_value());
  EXPECT_FALSE(verify_temporal_anchor(at_ceiling, parent, 1).has_value());
  EXPECT_EQ(vdf_iteration_ceiling(~std::uint64_t{0}), ~std::uint64_t{0});
}

TEST(TemporalAnchorRules, Settings) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t min_iterations;
    std::uint64_t activation;
  };
  std::vector<Case> cases = {
      {std::nullopt, 100000, 0}, {"", 100000, 0},          {" 7 ", 7, 7},       {"+7", 7, 7},
      {"0", 100000, 0},          {"-5", 100000, 0},        {"abc", 100000, 0},  {"18446744073709551616", 100000, 0},
  };
  for (const auto& c : cases) {
    EnvGuard a("VELTA_VDF_MIN_ITERATIONS", c.value);
    EnvGuard b("VELTA_REQUIRE_TEMPORAL_ANCHOR_FROM_SLOT", c.value);
    EXPECT_EQ(min_vdf_iterations(), c.min_iterations) << c.value.value_or("<unset>");
    EXPECT_EQ(temporal_anchor_activation_slot(), c.activation) << c.value.value_or("<unset>");
  }
  EnvGuard a("VELTA_REQUIRE_TEMPORAL_ANCHOR_FROM_SLOT", "100");
  EXPECT_FALSE(temporal_anchor_required(99));
  EXPECT_TRUE(temporal_anchor_required(100));
}

TEST(TemporalAnchorRules, BlockIntakeRule) {
  EnvGuard activation("VELTA_REQUIRE_TEMPORAL_ANCHOR_FROM_SLOT", "10");
  EnvGuard min("VELTA_VDF_MIN_ITERATIONS", "3");
  TemporalAnchor parent = child_of(TemporalAnchor{}, 10, 3);
  Block block;
  block.index = 7;
  block.slot = 11;

  Block before = block;
  before.slot = 9;
  EXPECT_TRUE(check_block_temporal_anchor(before, nullptr).has_value());

  EXPECT_EQ(check_block_temporal_anchor(block, &parent).error(),
            "block 7 is missing a required temporal anchor (real-PoH enforcement active at slot 11)");
  block.temporal_anchor = child_of(parent, 12, 3);
  EXPECT_EQ(check_block_temporal_anchor(block, &parent).error(),
            "block 7 temporal anchor slot 12 does not match block slot 11");
  block.temporal_anchor = child_of(parent, 11, 3);
  EXPECT_TRUE(check_block_temporal_anchor(block, &parent).has_value());
  block.temporal_anchor = child_of(parent, 11, 2);
  EXPECT_EQ(check_block_temporal_anchor(block, &parent).error(),
            "block 7 temporal anchor invalid: temporal anchor under-worked at slot 11: 2 iterations < required 3");

  // First anchored block after activation: only the hash and the minimum are tested.
  TemporalAnchor first = child_of(TemporalAnchor{}, 11, 3);
  first.vdf_output = filled(9);
  first.hash = temporal_anchor_hash(first);
  block.temporal_anchor = first;
  EXPECT_TRUE(check_block_temporal_anchor(block, nullptr).has_value());
  block.temporal_anchor->hash = filled(0);
  EXPECT_EQ(check_block_temporal_anchor(block, nullptr).error(),
            "block 7 temporal anchor self-hash mismatch at activation boundary");
  block.temporal_anchor = child_of(TemporalAnchor{}, 11, 2);
  EXPECT_EQ(check_block_temporal_anchor(block, nullptr).error(),
            "block 7 temporal anchor under-worked at activation boundary (2 < 3)");
}

// ---- JSON ----

json::JResult<std::optional<TemporalAnchor>> read_anchor(std::string_view text) {
  return json::read_whole_text(text, deserialize_temporal_anchor_json);
}

std::string bytes_json(std::size_t n, int value) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(value);
  return out + "]";
}

std::string anchor_object(const std::string& attestations = "[]", const std::string& hash = bytes_json(32, 3)) {
  return "{\"slot\":1,\"previous_hash\":" + bytes_json(32, 1) + ",\"vdf_output\":" + bytes_json(32, 2) +
         ",\"vdf_iterations\":5,\"timestamp_ms\":6,\"attestations\":" + attestations + ",\"hash\":" + hash + "}";
}

TEST(TemporalAnchorJson, RoundTripWithAttestations) {
  TemporalAnchor a = child_of(TemporalAnchor{}, 3, 2);
  for (std::uint8_t i = 0; i < 2; ++i) {
    AnchorAttestation at;
    at.validator.fill(i);
    at.local_timestamp_ms = ~std::uint64_t{0} - i;
    at.signature.fill(static_cast<std::uint8_t>(200 + i));
    a.attestations.push_back(at);
  }
  std::string out;
  json::Writer w(out);
  serialize_temporal_anchor_json(w, a);
  EXPECT_EQ(out.rfind("{\"slot\":3,\"previous_hash\":[", 0), 0u);
  EXPECT_NE(out.find("\"attestations\":[{\"validator\":["), std::string::npos);
  auto back = read_anchor(out);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(**back, a);

  auto null_anchor = read_anchor("null");
  ASSERT_TRUE(null_anchor.has_value());
  EXPECT_FALSE(null_anchor->has_value());

  // The array form of an attestation reads like its object form; extra keys are ignored.
  std::string sig = bytes_json(64, 9);
  auto as_array = read_anchor(anchor_object("[[" + bytes_json(32, 4) + ",8," + sig + "]]"));
  auto as_object = read_anchor(anchor_object("[{\"x\":[],\"validator\":" + bytes_json(32, 4) +
                                             ",\"local_timestamp_ms\":8,\"signature\":" + sig + "}]"));
  ASSERT_TRUE(as_array.has_value()) << as_array.error().to_string();
  ASSERT_TRUE(as_object.has_value()) << as_object.error().to_string();
  EXPECT_EQ(**as_array, **as_object);
}

TEST(TemporalAnchorJson, Errors) {
  std::string sig64 = bytes_json(64, 9);
  auto att = [](const std::string& sig) {
    return "[{\"validator\":" + bytes_json(32, 4) + ",\"local_timestamp_ms\":8,\"signature\":" + sig + "}]";
  };
  struct Case {
    std::string input;
    std::string message;  // without position
  };
  std::vector<Case> cases = {
      {anchor_object().replace(anchor_object().find(",\"attestations\":[]"), 18, ""), "missing field `attestations`"},
      {"{\"previous_hash\":" + bytes_json(32, 1) + "}", "missing field `slot`"},
      {anchor_object("[]", "\"" + std::string(64, 'a') + "\""),
       "invalid type: string \"" + std::string(64, 'a') + "\", expected an array of length 32"},
      {anchor_object("[]", bytes_json(31, 1)), "invalid length 31, expected an array of length 32"},
      {anchor_object("[]", bytes_json(33, 1)), "trailing characters"},
      {anchor_object("[]", bytes_json(32, 256)), "invalid value: integer `256`, expected u8"},
      {anchor_object("null"), "invalid type: null, expected a sequence"},
      {"{\"slot\":null}", "invalid type: null, expected u64"},
      {"[1," + bytes_json(32, 1) + "," + bytes_json(32, 2) + ",5,6,[]]",
       "invalid length 6, expected struct TemporalAnchor with 7 elements"},
      {"[1," + bytes_json(32, 1) + "," + bytes_json(32, 2) + ",5,6,[]," + bytes_json(32, 3) + ",1]",
       "trailing characters"},
      {anchor_object(att(bytes_json(63, 9))), "expected 64 bytes for signature"},
      {anchor_object(att(bytes_json(65, 9))), "expected 64 bytes for signature"},
      {anchor_object(att("[]")), "expected 64 bytes for signature"},
      {anchor_object(att("\"" + std::string(128, 'a') + "\"")),
       "invalid type: string \"" + std::string(128, 'a') + "\", expected a sequence"},
      {anchor_object(att(bytes_json(63, 9).insert(1, "256,"))), "invalid value: integer `256`, expected u8"},
      {anchor_object("[[" + bytes_json(32, 4) + ",8]]"),
       "invalid length 2, expected struct AnchorAttestation with 3 elements"},
      {anchor_object("[[" + bytes_json(32, 4) + ",8," + sig64 + ",1]]"), "trailing characters"},
      {anchor_object("[{\"local_timestamp_ms\":1,\"local_timestamp_ms\":2}]"),
       "duplicate field `local_timestamp_ms`"},
      {"\"anchor\"", "invalid type: string \"anchor\", expected struct TemporalAnchor"},
  };
  for (const auto& c : cases) {
    auto r = read_anchor(c.input);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_TRUE(r.error().has_position());
  }
  ASSERT_TRUE(read_anchor(anchor_object(att(sig64))).has_value());
}

}  // namespace
}  // namespace velta::blockchain
