#include <gtest/gtest.h>

#include <string>

#include "sync/snapshot_info_json.hpp"

namespace velta::sync {
namespace {

// The eleven members, then `extra` before the closing brace.
std::string info_object(const std::string& extra = "") {
  std::string out =
      R"({"block_height":10,"slot":20,"finalized_slot":18,"latest_block_hash":"h","account_count":3,)"
      R"("total_supply":1000,"snapshot_size_bytes":77,"created_at":5,"creator_node_id":"n","checksum":"c",)"
      R"("format_version":5)";
  return out + extra + "}";
}
const std::string kArray11 = R"([10,20,18,"h",3,1000,77,5,"n","c",5)";

const SnapshotInfo kInfo{10, 20, 18, "h", 3, 1000, 77, 5, "n", "c", 5};

TEST(SnapshotInfoJson, Table) {
  struct Case {
    const char* name;
    std::string input;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"object", info_object(), ""},
      {"array of 11", kArray11 + "]", ""},
      {"slot twice", info_object(R"(,"slot":21)"), ""},
      {"total_supply 2^64-1", info_object(R"(,"total_supply":18446744073709551615)"), ""},
      {"total_supply 2^64", info_object(R"(,"total_supply":18446744073709551616)"),
       "invalid type: floating point `18446744073709551616.0`, expected u128"},
      {"array of 12", kArray11 + ",1]", "invalid length 12, expected fewer elements in array"},
      {"array of 10", R"([10,20,18,"h",3,1000,77,5,"n","c"])",
       "invalid length 10, expected struct SnapshotInfo with 11 elements"},
      {"no checksum", R"({"block_height":1,"slot":1,"finalized_slot":1,"latest_block_hash":"h","account_count":1,)"
                      R"("total_supply":1,"snapshot_size_bytes":1,"created_at":1,"creator_node_id":"n",)"
                      R"("format_version":1})",
       "missing field `checksum`"},
      {"format_version above u32", info_object(R"(,"format_version":4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {"slot fraction", info_object(R"(,"slot":1.0)"), "invalid type: floating point `1.0`, expected u64"},
      {"extra key 200 deep", info_object(R"(,"x":)" + std::string(200, '[') + std::string(200, ']')),
       "recursion limit exceeded"},
      {"extra key 126 deep", info_object(R"(,"x":)" + std::string(126, '[') + std::string(126, ']')), ""},
      {"string document", R"("x")", R"(invalid type: string "x", expected struct SnapshotInfo)"},
      {"white space after", info_object() + "\n\t ", ""},
      {"character after", info_object() + " x", "trailing characters"},
      {"record error before trailing characters", R"({"slot":1} x)", "missing field `block_height`"},
      {"malformed", R"({"slot":1,})", "trailing comma"},
  };
  for (const auto& c : cases) {
    auto r = parse_snapshot_info(c.input);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message, c.error) << c.name;
    }
  }

  EXPECT_EQ(*parse_snapshot_info(info_object()), (PeerSnapshotInfo{kInfo, std::nullopt}));
  EXPECT_EQ(parse_snapshot_info(kArray11 + "]")->info, kInfo);
  EXPECT_EQ(parse_snapshot_info(info_object(R"(,"slot":21)"))->info.slot, 21u);
  EXPECT_EQ(parse_snapshot_info(info_object(R"(,"total_supply":18446744073709551615)"))->info.total_supply,
            u128{UINT64_MAX});
}

TEST(SnapshotInfoJson, WorldStateDigest) {
  struct Case {
    const char* name;
    std::string input;
    std::optional<std::string> digest;
  };
  const Case cases[] = {
      {"text", info_object(R"(,"world_state_digest":"abc")"), "abc"},
      {"empty text", info_object(R"(,"world_state_digest":"")"), ""},
      {"number", info_object(R"(,"world_state_digest":5)"), std::nullopt},
      {"null", info_object(R"(,"world_state_digest":null)"), std::nullopt},
      {"absent", info_object(), std::nullopt},
      {"array document", kArray11 + "]", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_snapshot_info(c.input);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(r->info, kInfo) << c.name;
    EXPECT_EQ(r->world_state_digest, c.digest) << c.name;
  }
}

}  // namespace
}  // namespace velta::sync
