#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "crypto/ed25519.hpp"
#include "genesis/validator_json.hpp"

namespace velta::genesis {
namespace {

std::array<std::uint8_t, 32> validator_key(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(n);
  return crypto::ed25519_keypair_from_seed(std::span<const std::uint8_t, 32>(seed)).public_key;
}

std::string byte_array(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) out += (i ? "," : "") + std::to_string(bytes[i]);
  return out + "]";
}

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

const std::string kKey = byte_array(validator_key(7));

std::string info_object(const std::string& members) { return R"({"public_key":)" + kKey + "," + members + "}"; }

struct DocumentCase {
  const char* name;
  std::string input;
  std::string error;  // empty: accepted
};

// Each case is accepted, or refused with exactly its message.
template <class Parse>
void expect_cases(std::span<const DocumentCase> cases, Parse parse) {
  for (const auto& c : cases) {
    auto r = parse(c.input);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message, c.error) << c.name;
    }
  }
}

TEST(ValidatorJson, InfoTable) {
  const auto key = validator_key(7);
  std::vector<std::uint8_t> key31(key.begin(), key.begin() + 31);
  std::vector<std::uint8_t> key33(key31);
  key33.insert(key33.end(), {1, 2});
  std::array<std::uint8_t, 32> off_curve{2};
  const std::string key256 = "[256" + std::string(kKey).substr(kKey.find(','));

  const DocumentCase cases[] = {
      {"object",
       info_object(R"("stake":5,"is_online":true,"auto_stake_assigned":true,"slash_quarantine_until":9)"), ""},
      {"defaults left out", info_object(R"("stake":5,"is_online":false)"), ""},
      {"no is_online", info_object(R"("stake":5)"), "missing field `is_online`"},
      {"no public_key", R"({"stake":5,"is_online":true})", "missing field `public_key`"},
      {"key as base58", R"({"public_key":"11111111111111111111111111111111","stake":5,"is_online":true})",
       R"(invalid type: string "11111111111111111111111111111111", expected a sequence)"},
      {"key of 31", R"({"public_key":)" + byte_array(key31) + R"(,"stake":5,"is_online":true})",
       "signature error: PublicKey must be 32 bytes in length"},
      {"key of 33", R"({"public_key":)" + byte_array(key33) + R"(,"stake":5,"is_online":true})",
       "signature error: PublicKey must be 32 bytes in length"},
      {"key byte 256", R"({"public_key":)" + key256 + R"(,"stake":5,"is_online":true})",
       "invalid value: integer `256`, expected u8"},
      {"key off the curve", R"({"public_key":)" + byte_array(off_curve) + R"(,"stake":5,"is_online":true})",
       "signature error: Cannot decompress Edwards point"},
      {"stake negative", info_object(R"("stake":-1,"is_online":true)"), "invalid value: integer `-1`, expected u64"},
      {"stake fraction", info_object(R"("stake":1.5,"is_online":true)"),
       "invalid type: floating point `1.5`, expected u64"},
      {"is_online number", info_object(R"("stake":5,"is_online":1)"),
       "invalid type: integer `1`, expected a boolean"},
      {"stake twice", info_object(R"("stake":5,"stake":6,"is_online":true)"), "duplicate field `stake`"},
      {"Stake is unknown", info_object(R"("Stake":5,"is_online":true)"), "missing field `stake`"},
      {"extra key 200 deep", info_object(R"("stake":5,"is_online":true,"x":)" + nested_arrays(200)), ""},
      {"array of 3", "[" + kKey + ",5,true]", ""},
      {"array of 5", "[" + kKey + ",5,true,true,9]", ""},
      {"array of 2", "[" + kKey + ",5]", "invalid length 2, expected struct ValidatorInfo with 5 elements"},
      {"array of 6", "[" + kKey + ",5,true,true,9,0]", "trailing characters"},
      {"array trailing comma", "[" + kKey + ",5,true,]", "trailing comma"},
      {"string document", R"("v")", R"(invalid type: string "v", expected struct ValidatorInfo)"},
      {"white space after", info_object(R"("stake":5,"is_online":true)") + " \t\r\n", ""},
      {"character after", info_object(R"("stake":5,"is_online":true)") + " x", "trailing characters"},
      {"empty", "  ", "EOF while parsing a value"},
  };
  expect_cases(cases, parse_validator_info);

  auto full = parse_validator_info(cases[0].input);
  EXPECT_EQ(*full, (ValidatorInfo{validator_key(7), 5, true, true, 9}));
  EXPECT_EQ(*parse_validator_info(cases[1].input), (ValidatorInfo{validator_key(7), 5, false, false, 0}));
  EXPECT_EQ(*parse_validator_info("[" + kKey + ",5,true]"), (ValidatorInfo{validator_key(7), 5, true, false, 0}));
  // Errors carry where reading stopped.
  const std::string missing = info_object(R"("stake":5)");
  EXPECT_EQ(parse_validator_info(missing).error().to_string(),
            "missing field `is_online` at line 1 column " + std::to_string(missing.size()));
}

TEST(ValidatorJson, SetTable) {
  const std::string v1 = info_object(R"("stake":5,"is_online":true)");
  const std::string v2 = "[" + byte_array(validator_key(8)) + ",7,false]";
  const DocumentCase cases[] = {
      {"object", R"({"validators":[)" + v1 + "," + v2 + R"(],"total_stake":12,"epoch":3})", ""},
      {"array", "[[" + v1 + "," + v2 + "],12,3]", ""},
      {"no total_stake nor epoch", R"({"validators":[]})", "missing field `total_stake`"},
      {"no epoch", R"({"validators":[],"total_stake":1})", "missing field `epoch`"},
      {"epoch twice", R"({"validators":[],"total_stake":1,"epoch":2,"epoch":2})", "duplicate field `epoch`"},
      {"bad member key", R"({"validators":[{"public_key":[1],"stake":1,"is_online":true}],"total_stake":1,"epoch":2})",
       "signature error: PublicKey must be 32 bytes in length"},
      {"array of 2", "[[],12]", "invalid length 2, expected struct ValidatorSet with 3 elements"},
      {"array of 4", "[[],12,3,4]", "trailing characters"},
      {"validators null", R"({"validators":null,"total_stake":1,"epoch":2})",
       "invalid type: null, expected a sequence"},
      {"number document", "5", "invalid type: integer `5`, expected struct ValidatorSet"},
      {"extra key 200 deep", R"({"x":)" + nested_arrays(200) + R"(,"validators":[],"total_stake":1,"epoch":2})", ""},
      {"character after", "[[],12,3]]", "trailing characters"},
  };
  expect_cases(cases, parse_validator_set);

  const ValidatorSet expected{
      {ValidatorInfo{validator_key(7), 5, true, false, 0}, ValidatorInfo{validator_key(8), 7, false, false, 0}}, 12, 3};
  EXPECT_EQ(*parse_validator_set(cases[0].input), expected);
  EXPECT_EQ(*parse_validator_set(cases[1].input), expected);
}

}  // namespace
}  // namespace velta::genesis
