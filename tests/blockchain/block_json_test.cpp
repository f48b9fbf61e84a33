#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blockchain/block_json.hpp"
#include "blockchain/temporal_anchor.hpp"

namespace velta::blockchain {
namespace {

Block json_full_block() {
  Block b;
  b.index = ~std::uint64_t{0};
  b.previous_hash = "prev";
  b.timestamp = 12;
  b.transactions.resize(2);
  b.transactions[0].amount = kU128Max;
  b.transactions[1].processor = "p";
  b.tx_root = "root";
  b.hash = "hash\u00e9";
  b.difficulty = 3;
  b.poh = "poh";
  b.signature = "sig";
  b.slot = 99;
  b.parent_hash = "prev";
  b.state_root = "state";
  b.leader_pubkey = "leader";
  b.validator = "v";
  b.tick_count = 4294967295u;
  TemporalAnchor a;
  a.slot = 99;
  a.attestations.push_back(AnchorAttestation{});
  b.temporal_anchor = a;
  b.execution_group_offsets = std::vector<std::uint64_t>{0, 5};
  b.is_snapshot_stub = true;
  b.vrf_proof = Bytes{};
  return b;
}

const char* kRequiredObject =
    R"({"index":1,"previous_hash":"p","timestamp":2,"transactions":[],"tx_root":"r","hash":"h",)"
    R"("difficulty":3,"poh":"o","signature":"s","slot":4,"parent_hash":"p","leader_pubkey":"l",)"
    R"("validator":"v","tick_count":5})";

std::string with(const std::string& extra) {
  std::string s = kRequiredObject;
  return s.substr(0, s.size() - 1) + "," + extra + "}";
}

std::string array_of(std::size_t n) {
  const char* values[] = {"1",   "\"p\"", "2",   "[]",   "\"r\"",  "\"h\"",  "3",     "\"o\"", "\"s\"", "4",
                          "\"p\"", "null", "\"l\"", "\"v\"", "5",     "null",   "null", "false", "null", "0"};
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::string(values[i]);
  return out + "]";
}

TEST(BlockJson, RoundTripWithOptionalsPresentAndAbsent) {
  for (const Block& b : {json_full_block(), Block{}}) {
    std::string text = serialize_block_json(b);
    auto back = deserialize_block_json(text);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, b);
  }
  std::string empty = serialize_block_json(Block{});
  EXPECT_EQ(empty.rfind("{\"index\":0,", 0), 0u);
  EXPECT_NE(empty.find("\"state_root\":null"), std::string::npos);
  EXPECT_NE(empty.find("\"tick_count\":0,\"temporal_anchor\":null,\"execution_group_offsets\":null,"
                       "\"is_snapshot_stub\":false,\"vrf_proof\":null}"),
            std::string::npos);
  EXPECT_NE(serialize_block_json(json_full_block()).find("\"vrf_proof\":[]}"), std::string::npos);
}

TEST(BlockJson, AcceptedForms) {
  auto required = deserialize_block_json(std::string(kRequiredObject));
  ASSERT_TRUE(required.has_value()) << required.error().to_string();
  EXPECT_FALSE(required->state_root || required->temporal_anchor || required->execution_group_offsets ||
               required->vrf_proof || required->is_snapshot_stub);

  auto skipped = deserialize_block_json(with(R"("block_hash":{"a":[1,2]},"x":[{}],"y":7)"));
  ASSERT_TRUE(skipped.has_value());
  EXPECT_EQ(*skipped, *required);

  for (std::size_t n : {15, 16, 17, 18, 19}) {
    auto b = deserialize_block_json(array_of(n));
    ASSERT_TRUE(b.has_value()) << n << ": " << b.error().to_string();
    EXPECT_EQ(b->tick_count, 5u);
  }
  auto vrf = deserialize_block_json(with(R"("vrf_proof":[0,255])"));
  EXPECT_EQ(vrf->vrf_proof, (Bytes{0, 255}));
  EXPECT_EQ(deserialize_block_json(with(R"("vrf_proof":[])"))->vrf_proof, Bytes{});
  std::string max_tick = kRequiredObject;
  max_tick.replace(max_tick.find("\"tick_count\":5"), 14, "\"tick_count\":4294967295");
  EXPECT_EQ(deserialize_block_json(max_tick)->tick_count, 4294967295u);
}

TEST(BlockJson, Errors) {
  std::string no_tick = kRequiredObject;
  no_tick.replace(no_tick.find(",\"tick_count\":5"), 15, "");
  std::string no_index_slot = kRequiredObject;
  no_index_slot.replace(no_index_slot.find("\"index\":1,"), 10, "");
  no_index_slot.replace(no_index_slot.find("\"slot\":4,"), 9, "");
  std::string big_tick = kRequiredObject;
  big_tick.replace(big_tick.find("\"tick_count\":5"), 14, "\"tick_count\":4294967296");
  struct Case {
    std::string input;
    std::string message;
  };
  std::vector<Case> cases = {
      {no_tick, "missing field `tick_count`"},
      {no_index_slot, "missing field `index`"},
      {with(R"("state_root":null,"state_root":null)"), "duplicate field `state_root`"},
      {array_of(14), "invalid length 14, expected struct Block with 19 elements"},
      {array_of(11), "invalid length 11, expected struct Block with 19 elements"},
      {array_of(20), "trailing characters"},
      {big_tick, "invalid value: integer `4294967296`, expected u32"},
      {with(R"("vrf_proof":[256])"), "invalid value: integer `256`, expected u8"},
      {with(R"("vrf_proof":"00ff")"), "invalid type: string \"00ff\", expected a sequence"},
      {with(R"("is_snapshot_stub":null)"), "invalid type: null, expected a boolean"},
      {std::string(kRequiredObject).replace(std::string(kRequiredObject).find("[]"), 2, "null"),
       "invalid type: null, expected a sequence"},
      {std::string(kRequiredObject).replace(1, 9, "\"index\":1.0,"), "invalid type: floating point `1.0`, expected u64"},
      {std::string(kRequiredObject).replace(1, 9, "\"index\":-1,"), "invalid value: integer `-1`, expected u64"},
      {std::string(kRequiredObject).replace(1, 9, "\"index\":\"1\","), "invalid type: string \"1\", expected u64"},
      {with(R"("temporal_anchor":5)"), "invalid type: integer `5`, expected struct TemporalAnchor"},
      {std::string(kRequiredObject) + "x", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = deserialize_block_json(c.input);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_TRUE(r.error().has_position());
  }
}

TEST(BlockJson, Lists) {
  auto empty = deserialize_block_list_json(std::string(" [] "));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  std::string two = "[" + std::string(kRequiredObject) + "," + array_of(15) + "]";
  auto list = deserialize_block_list_json(two);
  ASSERT_TRUE(list.has_value()) << list.error().to_string();
  EXPECT_EQ(list->size(), 2u);
  std::string second_without_hash = std::string(kRequiredObject);
  second_without_hash.replace(second_without_hash.find("\"hash\":\"h\","), 11, "");
  auto bad = deserialize_block_list_json("[" + std::string(kRequiredObject) + "," + second_without_hash + "]");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "missing field `hash`");
  ByteView bytes(reinterpret_cast<const std::uint8_t*>(two.data()), two.size());
  EXPECT_EQ(deserialize_block_list_json(bytes)->size(), 2u);
}

}  // namespace
}  // namespace velta::blockchain
