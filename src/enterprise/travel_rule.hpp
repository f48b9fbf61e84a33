#pragma once
// Travel-rule data of a transfer: the two parties, their optional service providers, a free
// reference and the amount. Read from a parsed JSON value (object by member name, or array of
// the members in declaration order); kept in memory by transaction hash for the compliance
// checks.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "json/error.hpp"
#include "util/result.hpp"
#include "util/u128.hpp"

namespace velta::enterprise {

struct TravelRuleParty {
  std::optional<std::string> name;
  std::string address;
  std::optional<std::string> account_number;
  std::optional<std::string> geographic_address;
  std::optional<std::string> date_of_birth;
  std::optional<std::string> national_id;
  bool operator==(const TravelRuleParty&) const = default;
};

struct VaspInfo {
  std::string name;
  std::optional<std::string> lei;
  std::optional<std::string> country;
  std::string address;
  bool operator==(const VaspInfo&) const = default;
};

struct TravelRuleData {
  TravelRuleParty originator;
  TravelRuleParty beneficiary;
  std::optional<VaspInfo> originator_vasp;
  std::optional<VaspInfo> beneficiary_vasp;
  std::string transaction_reference;
  u128 amount = 0;
  bool operator==(const TravelRuleData&) const = default;
};

// Errors: "missing field `{}`", "invalid type: {}, expected {}", "invalid length {}, expected
// struct {} with {} elements". Members the record does not name are skipped.
Result<TravelRuleData> travel_rule_from_value(const nlohmann::json& value);
// Null: no provider.
Result<std::optional<VaspInfo>> decode_optional_vasp_info(const nlohmann::json& value);

// The whole text as one record (object or array form); errors carry their position.
json::JResult<TravelRuleData> read_travel_rule(std::string_view text);
// Compact, declaration order, absent optional members left out.
std::string travel_rule_to_stored(const TravelRuleData& data);
// Sorted keys; "number out of range" for an amount above 2^64-1.
Result<nlohmann::json> travel_rule_to_reply(const TravelRuleData& data);

// The travel-rule map, keyed by transaction hash text: a later record replaces an earlier
// one and is written through to the store under "travel_rule:" + hash.
void record_travel_rule(const std::string& tx_hash, TravelRuleData data);
std::optional<TravelRuleData> travel_rule_for(const std::string& tx_hash);

}  // namespace velta::enterprise
