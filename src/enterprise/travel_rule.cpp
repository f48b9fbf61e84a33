#include "enterprise/travel_rule.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <string_view>

#include <nlohmann/json.hpp>

#include "enterprise/state.hpp"
#include "json/fields.hpp"
#include "json/record.hpp"
#include "json/text_reader.hpp"
#include "json/writer.hpp"
#include "storage/store.hpp"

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


// ---- the text reader and the stored form ----

using velta::json::Presence;
using velta::json::Reader;

velta::json::JResult<std::optional<std::string>> travel_opt_text(Reader& r) {
  return velta::json::read_optional(r, velta::json::read_text);
}

#define TRAVEL_FIELD(Rec, member, presence, reader)                                                        \
  velta::json::Field<Rec> {                                                                                 \
    #member, Presence::presence,                                                                            \
        [](Reader& r, Rec& x) -> velta::json::JStatus { return velta::json::assign(x.member, reader(r)); }, \
        nullptr                                                                                             \
  }

const velta::json::RecordTable<TravelRuleParty, 6> kTravelPartyTable{
    "TravelRuleParty",
    {{
        TRAVEL_FIELD(TravelRuleParty, name, Optional, travel_opt_text),
        TRAVEL_FIELD(TravelRuleParty, address, Required, velta::json::read_text),
        TRAVEL_FIELD(TravelRuleParty, account_number, Optional, travel_opt_text),
        TRAVEL_FIELD(TravelRuleParty, geographic_address, Optional, travel_opt_text),
        TRAVEL_FIELD(TravelRuleParty, date_of_birth, Optional, travel_opt_text),
        TRAVEL_FIELD(TravelRuleParty, national_id, Optional, travel_opt_text),
    }}};

const velta::json::RecordTable<VaspInfo, 4> kTravelVaspTable{"VaspInfo",
                                                             {{
                                                                 TRAVEL_FIELD(VaspInfo, name, Required, velta::json::read_text),
                                                                 TRAVEL_FIELD(VaspInfo, lei, Optional, travel_opt_text),
                                                                 TRAVEL_FIELD(VaspInfo, country, Optional, travel_opt_text),
                                                                 TRAVEL_FIELD(VaspInfo, address, Required, velta::json::read_text),
                                                             }}};

velta::json::JResult<TravelRuleParty> travel_read_party(Reader& r) {
  return velta::json::read_record(r, kTravelPartyTable);
}
velta::json::JResult<std::optional<VaspInfo>> travel_read_vasp(Reader& r) {
  return velta::json::read_optional(r, [](Reader& x) { return velta::json::read_record(x, kTravelVaspTable); });
}
velta::json::JResult<u128> travel_read_amount(Reader& r) { return r.read_u128(); }

const velta::json::RecordTable<TravelRuleData, 6> kTravelRuleTable{
    "TravelRuleData",
    {{
        TRAVEL_FIELD(TravelRuleData, originator, Required, travel_read_party),
        TRAVEL_FIELD(TravelRuleData, beneficiary, Required, travel_read_party),
        TRAVEL_FIELD(TravelRuleData, originator_vasp, Optional, travel_read_vasp),
        TRAVEL_FIELD(TravelRuleData, beneficiary_vasp, Optional, travel_read_vasp),
        TRAVEL_FIELD(TravelRuleData, transaction_reference, Required, velta::json::read_text),
        TRAVEL_FIELD(TravelRuleData, amount, Required, travel_read_amount),
    }}};

#undef TRAVEL_FIELD

void travel_opt(velta::json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  if (!v) return;
  w.key(key);
  w.string(*v);
}

void travel_write_party(velta::json::Writer& w, const TravelRuleParty& p) {
  w.begin_object();
  travel_opt(w, "name", p.name);
  w.key("address");
  w.string(p.address);
  travel_opt(w, "account_number", p.account_number);
  travel_opt(w, "geographic_address", p.geographic_address);
  travel_opt(w, "date_of_birth", p.date_of_birth);
  travel_opt(w, "national_id", p.national_id);
  w.end_object();
}

void travel_write_vasp(velta::json::Writer& w, const VaspInfo& v) {
  w.begin_object();
  w.key("name");
  w.string(v.name);
  travel_opt(w, "lei", v.lei);
  travel_opt(w, "country", v.country);
  w.key("address");
  w.string(v.address);
  w.end_object();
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
  enterprise_maps().travel_rule.insert_or_assign(tx_hash, data);
  if (auto db = writable_enterprise_db()) persist_travel_rule(*db, tx_hash, data);
}

std::optional<TravelRuleData> travel_rule_for(const std::string& tx_hash) {
  return enterprise_maps().travel_rule.get(tx_hash);
}

velta::json::JResult<TravelRuleData> read_travel_rule(std::string_view text) {
  return velta::json::read_whole_text(text, [](velta::json::Reader& r) { return velta::json::read_record(r, kTravelRuleTable); });
}

std::string travel_rule_to_stored(const TravelRuleData& d) {
  std::string out;
  velta::json::Writer w(out);
  w.begin_object();
  w.key("originator");
  travel_write_party(w, d.originator);
  w.key("beneficiary");
  travel_write_party(w, d.beneficiary);
  if (d.originator_vasp) {
    w.key("originator_vasp");
    travel_write_vasp(w, *d.originator_vasp);
  }
  if (d.beneficiary_vasp) {
    w.key("beneficiary_vasp");
    travel_write_vasp(w, *d.beneficiary_vasp);
  }
  w.key("transaction_reference");
  w.string(d.transaction_reference);
  w.key("amount");
  w.u128(d.amount);
  w.end_object();
  return out;
}

Result<nlohmann::json> travel_rule_to_reply(const TravelRuleData& d) {
  if (d.amount > std::numeric_limits<std::uint64_t>::max()) return Err(std::string("number out of range"));
  return nlohmann::json::parse(travel_rule_to_stored(d));
}

}  // namespace velta::enterprise
