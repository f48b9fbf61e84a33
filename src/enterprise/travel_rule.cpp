#include "enterprise/travel_rule.hpp"

#include <fmt/format.h>

#include <array>
#include <mutex>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/lru_map.hpp"

namespace velta::enterprise {
namespace {

using nlohmann::json;

std::string travel_type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", v.get<double>());
    case json::value_t::string:
      return fmt::format("string \"{}\"", v.get_ref<const std::string&>());
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string travel_type_error(const json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", travel_type_name(v), expected);
}

// The members of a record in declaration order: from an object by name (absent: null
// pointer), or from an array of exactly that many elements.
template <std::size_t N>
Result<std::array<const json*, N>> travel_members(const json& v, std::string_view record,
                                                   const std::array<std::string_view, N>& names) {
  std::array<const json*, N> out{};
  if (v.is_object()) {
    for (std::size_t i = 0; i < N; ++i) {
      auto it = v.find(std::string(names[i]));
      if (it != v.end()) out[i] = &*it;
    }
    return out;
  }
  if (v.is_array()) {
    if (v.size() != N) {
      return Err(fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), record, N));
    }
    for (std::size_t i = 0; i < N; ++i) out[i] = &v[i];
    return out;
  }
  return Err(travel_type_error(v, fmt::format("struct {}", record)));
}

Result<std::string> travel_required_text(const json* v, std::string_view name) {
  if (v == nullptr) return Err(fmt::format("missing field `{}`", name));
  if (!v->is_string()) return Err(travel_type_error(*v, "a string"));
  return v->get<std::string>();
}

Result<std::optional<std::string>> travel_optional_text(const json* v) {
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return Err(travel_type_error(*v, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

Result<TravelRuleParty> travel_party_from_value(const json& v) {
  static constexpr std::array<std::string_view, 6> kNames = {
      "name", "address", "account_number", "geographic_address", "date_of_birth", "national_id"};
  auto m = travel_members(v, "TravelRuleParty", kNames);
  if (!m) return Err(m.error());
  TravelRuleParty p;
  auto name = travel_optional_text((*m)[0]);
  if (!name) return Err(name.error());
  p.name = std::move(*name);
  std::array<std::optional<std::string>*, 4> rest = {&p.account_number, &p.geographic_address, &p.date_of_birth,
                                                     &p.national_id};
  for (std::size_t i = 0; i < rest.size(); ++i) {
    auto t = travel_optional_text((*m)[i + 2]);
    if (!t) return Err(t.error());
    *rest[i] = std::move(*t);
  }
  auto address = travel_required_text((*m)[1], "address");
  if (!address) return Err(address.error());
  p.address = std::move(*address);
  return p;
}

// Bounded: the least recently recorded or read entries go first.
constexpr std::size_t kTravelRuleStoreCapacity = 100'000;

struct TravelRuleStore {
  std::mutex mutex;
  util::LruMap<std::string, TravelRuleData> records{kTravelRuleStoreCapacity};
};

TravelRuleStore& travel_rule_store() {
  static TravelRuleStore store;
  return store;
}

}  // namespace

Result<std::optional<VaspInfo>> decode_optional_vasp_info(const json& value) {
  if (value.is_null()) return std::optional<VaspInfo>{};
  static constexpr std::array<std::string_view, 4> kNames = {"name", "lei", "country", "address"};
  auto m = travel_members(value, "VaspInfo", kNames);
  if (!m) return Err(m.error());
  VaspInfo info;
  auto lei = travel_optional_text((*m)[1]);
  if (!lei) return Err(lei.error());
  auto country = travel_optional_text((*m)[2]);
  if (!country) return Err(country.error());
  auto name = travel_required_text((*m)[0], "name");
  if (!name) return Err(name.error());
  auto address = travel_required_text((*m)[3], "address");
  if (!address) return Err(address.error());
  info.name = std::move(*name);
  info.lei = std::move(*lei);
  info.country = std::move(*country);
  info.address = std::move(*address);
  return std::optional<VaspInfo>(std::move(info));
}

Result<TravelRuleData> travel_rule_from_value(const json& value) {
  static constexpr std::array<std::string_view, 6> kNames = {
      "originator", "beneficiary", "originator_vasp", "beneficiary_vasp", "transaction_reference", "amount"};
  auto m = travel_members(value, "TravelRuleData", kNames);
  if (!m) return Err(m.error());
  TravelRuleData d;
  const auto party = [&](std::size_t i, TravelRuleParty& out) -> Status {
    if ((*m)[i] == nullptr) return Err(fmt::format("missing field `{}`", kNames[i]));
    auto p = travel_party_from_value(*(*m)[i]);
    if (!p) return Err(p.error());
    out = std::move(*p);
    return {};
  };
  const auto vasp = [&](std::size_t i, std::optional<VaspInfo>& out) -> Status {
    if ((*m)[i] == nullptr) return {};
    auto v = decode_optional_vasp_info(*(*m)[i]);
    if (!v) return Err(v.error());
    out = std::move(*v);
    return {};
  };
  if (auto s = party(0, d.originator); !s) return Err(s.error());
  if (auto s = party(1, d.beneficiary); !s) return Err(s.error());
  if (auto s = vasp(2, d.originator_vasp); !s) return Err(s.error());
  if (auto s = vasp(3, d.beneficiary_vasp); !s) return Err(s.error());
  auto reference = travel_required_text((*m)[4], "transaction_reference");
  if (!reference) return Err(reference.error());
  d.transaction_reference = std::move(*reference);
  const json* amount = (*m)[5];
  if (amount == nullptr) return Err(std::string("missing field `amount`"));
  if (!amount->is_number_unsigned() && !(amount->is_number_integer() && amount->get<std::int64_t>() >= 0)) {
    return Err(travel_type_error(*amount, "u128"));
  }
  d.amount = amount->get<std::uint64_t>();
  return d;
}

void record_travel_rule(const std::string& tx_hash, TravelRuleData data) {
  auto& store = travel_rule_store();
  std::lock_guard lock(store.mutex);
  store.records.put(tx_hash, std::move(data));
}

std::optional<TravelRuleData> travel_rule_for(const std::string& tx_hash) {
  auto& store = travel_rule_store();
  std::lock_guard lock(store.mutex);
  const TravelRuleData* found = store.records.get(tx_hash);
  if (found == nullptr) return std::nullopt;
  return *found;
}

}  // namespace velta::enterprise
