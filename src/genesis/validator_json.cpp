#include "genesis/validator_json.hpp"

#include <algorithm>
#include <string>

#include "codec/ed25519_fields.hpp"
#include "crypto/ed25519.hpp"
#include "json/fields.hpp"
#include "json/record.hpp"
#include "json/text_reader.hpp"

namespace velta::genesis {
namespace {

using json::JResult;
using json::Presence;
using json::Reader;

// An array of byte values only (a string is a type error); 32 of them encoding a point.
JResult<std::array<std::uint8_t, 32>> read_validator_public_key(Reader& r) {
  auto bytes = json::read_byte_list(r);
  if (!bytes) return Err(std::move(bytes.error()));
  const std::string prefix = std::string(codec::kEd25519SignatureError) + ": ";
  if (bytes->size() != 32) return Err(r.error(prefix + "PublicKey must be 32 bytes in length"));
  if (!crypto::ed25519_is_valid_point(*bytes)) return Err(r.error(prefix + codec::kEd25519PointError));
  std::array<std::uint8_t, 32> key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

// Read-only tables: these records are not written as JSON here.
const json::RecordTable<ValidatorInfo, 5> kValidatorInfoTable{
    "ValidatorInfo",
    {{
        {"public_key", Presence::Required,
         [](Reader& r, ValidatorInfo& v) { return json::assign(v.public_key, read_validator_public_key(r)); }, nullptr},
        {"stake", Presence::Required,
         [](Reader& r, ValidatorInfo& v) { return json::assign(v.stake, json::read_u64(r)); }, nullptr},
        {"is_online", Presence::Required,
         [](Reader& r, ValidatorInfo& v) { return json::assign(v.is_online, json::read_bool(r)); }, nullptr},
        {"auto_stake_assigned", Presence::Defaulted,
         [](Reader& r, ValidatorInfo& v) { return json::assign(v.auto_stake_assigned, json::read_bool(r)); }, nullptr},
        {"slash_quarantine_until", Presence::Defaulted,
         [](Reader& r, ValidatorInfo& v) { return json::assign(v.slash_quarantine_until, json::read_u64(r)); },
         nullptr},
    }}};

JResult<ValidatorInfo> read_validator_info(Reader& r) { return json::read_record(r, kValidatorInfoTable); }

const json::RecordTable<ValidatorSet, 3> kValidatorSetTable{
    "ValidatorSet",
    {{
        {"validators", Presence::Required,
         [](Reader& r, ValidatorSet& s) { return json::assign(s.validators, json::read_list(r, read_validator_info)); },
         nullptr},
        {"total_stake", Presence::Required,
         [](Reader& r, ValidatorSet& s) { return json::assign(s.total_stake, json::read_u64(r)); }, nullptr},
        {"epoch", Presence::Required,
         [](Reader& r, ValidatorSet& s) { return json::assign(s.epoch, json::read_u64(r)); }, nullptr},
    }}};

}  // namespace

json::JResult<ValidatorSet> parse_validator_set(std::string_view document) {
  return json::read_whole_text(document, [](Reader& r) { return json::read_record(r, kValidatorSetTable); });
}

json::JResult<ValidatorInfo> parse_validator_info(std::string_view document) {
  return json::read_whole_text(document, read_validator_info);
}

json::JResult<std::vector<ValidatorInfo>> parse_validator_list(std::string_view document) {
  return json::read_whole_text(document, [](Reader& r) { return json::read_list(r, read_validator_info); });
}

}  // namespace velta::genesis
