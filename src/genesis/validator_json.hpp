#pragma once
// JSON readers of the validator records that peers send: one document each, the record as
// an object or as an array of its members in declaration order.
//
//   ValidatorInfo: public_key (an array of 32 byte values forming a valid Ed25519 point),
//                  stake, is_online, then auto_stake_assigned (default false) and
//                  slash_quarantine_until (default 0).
//   ValidatorSet:  validators (ValidatorInfo list), total_stake, epoch; all required.
//
// Values under unknown keys are skipped at any depth; what is read may hold at most 127
// open arrays and objects. Only white space may follow the record.
#include <string_view>
#include <vector>

#include "genesis/validator_set.hpp"
#include "json/error.hpp"

namespace velta::genesis {

json::JResult<ValidatorSet> parse_validator_set(std::string_view document);
json::JResult<ValidatorInfo> parse_validator_info(std::string_view document);
// A JSON array of ValidatorInfo records.
json::JResult<std::vector<ValidatorInfo>> parse_validator_list(std::string_view document);

}  // namespace velta::genesis
