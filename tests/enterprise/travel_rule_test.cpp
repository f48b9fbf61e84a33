#include "enterprise/travel_rule.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velta::enterprise {
namespace {

using nlohmann::json;

json party(const char* name) { return json{{"name", name}, {"address", "street"}}; }

TEST(TravelRule, ObjectAndArrayForms) {
  const json object{{"originator", party("A")},
                    {"beneficiary", party("B")},
                    {"originator_vasp", {{"name", "V"}, {"address", "x"}, {"lei", nullptr}, {"website", "w"}}},
                    {"transaction_reference", "r"},
                    {"amount", 5},
                    {"extra", true}};
  auto from_object = travel_rule_from_value(object);
  ASSERT_TRUE(from_object) << from_object.error();
  EXPECT_EQ(from_object->originator.name, "A");
  ASSERT_TRUE(from_object->originator_vasp);
  EXPECT_FALSE(from_object->originator_vasp->lei);
  EXPECT_FALSE(from_object->beneficiary_vasp);
  EXPECT_EQ(from_object->amount, 5u);

  const json array{party("A"), party("B"), nullptr, json::array({"V", nullptr, "NL", "x"}), "r", 5};
  auto from_array = travel_rule_from_value(array);
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(from_array->beneficiary_vasp->country, "NL");
}

TEST(TravelRule, DecodingErrors) {
  json no_amount{{"originator", party("A")}, {"beneficiary", party("B")}, {"transaction_reference", "r"}};
  json no_party_address = no_amount;
  no_party_address["amount"] = 1;
  no_party_address["originator"].erase("address");
  const struct {
    json value;
    std::string error;
  } cases[] = {
      {no_amount, "missing field `amount`"},
      {no_party_address, "missing field `address`"},
      {json::array({1, 2}), "invalid length 2, expected struct TravelRuleData with 6 elements"},
      {json("text"), "invalid type: string \"text\", expected struct TravelRuleData"},
  };
  for (const auto& c : cases) {
    auto r = travel_rule_from_value(c.value);
    ASSERT_FALSE(r) << c.value.dump();
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_FALSE(decode_optional_vasp_info(json::object()));
  EXPECT_EQ(decode_optional_vasp_info(json::object()).error(), "missing field `name`");
  EXPECT_EQ(decode_optional_vasp_info(json::array({"a", nullptr, nullptr})).error(),
            "invalid length 3, expected struct VaspInfo with 4 elements");
}

TEST(TravelRule, StoreKeepsTheLatestRecordPerHash) {
  TravelRuleData first;
  first.transaction_reference = "one";
  TravelRuleData second = first;
  second.transaction_reference = "two";
  record_travel_rule("h", first);
  record_travel_rule("h", second);
  ASSERT_TRUE(travel_rule_for("h"));
  EXPECT_EQ(travel_rule_for("h")->transaction_reference, "two");
  EXPECT_FALSE(travel_rule_for("other"));
}

}  // namespace
}  // namespace velta::enterprise
