#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/block_routes.hpp"
#include "api/route_frame.hpp"
#include "blockchain/block_json.hpp"

namespace velta::api {
namespace {

using nlohmann::json;

std::string zeros_array(std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += i ? ",0" : "0";
  return out + "]";
}

TEST(BlockForms, TypedFormGoldenAndAnchorArrays) {
  blockchain::Block b;
  EXPECT_EQ(write_blocks_json(std::span(&b, 1)),
            R"([{"index":0,"previous_hash":"","timestamp":0,"transactions":[],"tx_root":"","hash":"","difficulty":0,)"
            R"("poh":"","signature":"","slot":0,"parent_hash":"","state_root":null,"leader_pubkey":"","validator":"",)"
            R"("tick_count":0,"temporal_anchor":null,"execution_group_offsets":null,"is_snapshot_stub":false,)"
            R"("vrf_proof":null}])");
  EXPECT_EQ(write_blocks_json({}), "[]");

  b.temporal_anchor = blockchain::TemporalAnchor{};
  const std::string typed = blockchain::serialize_block_json(b);
  EXPECT_NE(typed.find(R"("temporal_anchor":{"slot":0,"previous_hash":)" + zeros_array(32) +
                       R"(,"vdf_output":)" + zeros_array(32) +
                       R"(,"vdf_iterations":0,"timestamp_ms":0,"attestations":[],"hash":)" + zeros_array(32) + "}"),
            std::string::npos);
}

TEST(BlockForms, ValueTreeKeyOrderAndWideAmounts) {
  blockchain::Block b;
  blockchain::TemporalAnchor anchor;
  anchor.attestations.push_back(blockchain::AnchorAttestation{});
  b.temporal_anchor = anchor;
  b.transactions.resize(1);
  b.transactions[0].amount = (u128{1} << 64);
  const std::string full = dump_reply_value(block_full_reply(b));
  EXPECT_EQ(full.find(R"({"difficulty":0,"execution_group_offsets":null,"hash":"","index":0,"is_snapshot_stub":false,)"),
            0u);
  EXPECT_NE(full.find(R"("temporal_anchor":{"attestations":[{"local_timestamp_ms":0,"signature":)" + zeros_array(64) +
                      R"(,"validator":)" + zeros_array(32) + R"(}],"hash":)"),
            std::string::npos);
  EXPECT_NE(full.find(R"("transactions":[{"amount":18446744073709551616,"compute_units":0,)"), std::string::npos);
  EXPECT_EQ(full.find("vrf_proof"), std::string::npos);
  EXPECT_EQ(dump_reply_value(json{{"b", 1}, {"_", 2}, {"B", 3}, {"1", 4}}), R"({"1":4,"B":3,"_":2,"b":1})");
}

TEST(BlockForms, AttestationReadingTable) {
  const std::string sig64 = zeros_array(64);
  const std::string key32 = zeros_array(32);
  auto block_with = [&](const std::string& attestation) {
    return R"({"index":1,"previous_hash":"p","timestamp":2,"transactions":[],"tx_root":"r","hash":"h",)"
           R"("difficulty":3,"poh":"o","signature":"s","slot":4,"parent_hash":"p","leader_pubkey":"l",)"
           R"("validator":"v","tick_count":5,"temporal_anchor":{"slot":1,"previous_hash":)" +
           key32 + R"(,"vdf_output":)" + key32 + R"(,"vdf_iterations":0,"timestamp_ms":0,"attestations":[)" +
           attestation + R"(],"hash":)" + key32 + "}}";
  };
  const struct {
    std::string attestation;
    bool ok;
    std::string error_part;
  } cases[] = {
      {R"({"signature":)" + sig64 + R"(,"extra":[1,{"x":2}],"local_timestamp_ms":7,"validator":)" + key32 + "}", true, ""},
      {"[" + key32 + ",7," + sig64 + "]", true, ""},
      {"[" + key32 + ",7]", false, ""},
      {R"({"validator":)" + key32 + R"(,"validator":)" + key32 + R"(,"local_timestamp_ms":7,"signature":)" + sig64 + "}",
       false, "duplicate field `validator`"},
      {R"({"validator":)" + key32 + R"(,"signature":)" + sig64 + "}", false, "missing field `local_timestamp_ms`"},
      {R"({"validator":)" + key32 + R"(,"local_timestamp_ms":7,"signature":)" + zeros_array(63) + "}", false,
       "expected 64 bytes for signature"},
      {R"({"validator":)" + key32 + R"(,"local_timestamp_ms":7,"signature":)" + zeros_array(65) + "}", false,
       "expected 64 bytes for signature"},
      {R"({"validator":)" + zeros_array(31) + R"(,"local_timestamp_ms":7,"signature":)" + sig64 + "}", false, ""},
  };
  for (const auto& c : cases) {
    auto read = blockchain::deserialize_block_json(block_with(c.attestation));
    EXPECT_EQ(read.has_value(), c.ok) << c.attestation;
    if (!read && !c.error_part.empty()) {
      EXPECT_NE(read.error().message.find(c.error_part), std::string::npos) << read.error().message;
    }
    if (read) {
      ASSERT_EQ(read->temporal_anchor->attestations.size(), 1u);
      EXPECT_EQ(read->temporal_anchor->attestations[0].local_timestamp_ms, 7u);
    }
  }
}

}  // namespace
}  // namespace velta::api
