#pragma once
// A stored block's validator staking operations on the validator's records:
//   stakes         "val_total:{V}"            u64 LE: the validator's total
//   stakes         "validator_meta:{V}"       ValidatorMeta
//   stakes         "deleg:{V}:{V}"            the self-delegation (DelegationRecord)
//   stakes         "q_act:{epoch}:{V}:{V}"    activation-queue entries of the self-delegation
//   validators_cf  32 key bytes               ValidatorInfo
// V is the validator's base58 key text. Each operation reads, then writes one batch; on any
// failure it writes nothing and returns the error text.
//
// The asynchronous forms hold the process-wide staking-records lock and run on the blocking
// pool; the *_now forms are for callers that already hold the lock.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "codec/compact.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"

namespace velta::storage {
class Store;
}

namespace velta::staking {

inline constexpr std::string_view kValidatorMetaPrefix = "validator_meta:";

// Compact form, 59 bytes plus the text: the raw 32 key bytes, stake, commission,
// registration epoch, active flag, text (written empty here).
struct ValidatorMeta {
  std::array<std::uint8_t, 32> public_key{};
  std::uint64_t stake = 0;
  std::uint16_t commission_bps = 0;
  std::uint64_t registration_epoch = 0;
  bool active = false;
  std::string text;
  bool operator==(const ValidatorMeta&) const = default;
};
template <class V, codec::RecordOf<ValidatorMeta> T>
void compact_fields(V& v, T& x) {
  v(x.public_key, x.stake, x.commission_bps, x.registration_epoch, x.active, x.text);
}

std::string validator_meta_key(std::string_view validator);

// Creates or refreshes the ValidatorInfo (stake from the stored total when there is one) and
// the ValidatorMeta (stake added to the old meta's, commission, epoch of `slot`, active).
Status persist_validator_registration_now(storage::Store& db, std::string_view validator, std::uint64_t stake,
                                          std::uint16_t commission_bps, std::uint64_t slot);
// Zeroes the total, marks meta and info inactive and returns the removed stake: the larger
// of the total and the info's stake. A genesis validator cannot exit.
Result<std::uint64_t> apply_validator_exit_now(storage::Store& db, std::string_view validator);
// Takes `amount` out of the meta, the self-delegation (pending first), the activation queue
// (in key order) and the total, deleting what is left empty.
Status unregister_validator_now(storage::Store& db, std::string_view validator, std::uint64_t amount);

runtime::Task<Status> persist_validator_registration(std::shared_ptr<storage::Store> db, std::string validator,
                                                     std::uint64_t stake, std::uint16_t commission_bps,
                                                     std::uint64_t slot);
runtime::Task<Result<std::uint64_t>> apply_validator_exit(std::shared_ptr<storage::Store> db, std::string validator);
runtime::Task<Status> unregister_validator(std::shared_ptr<storage::Store> db, std::string validator,
                                           std::uint64_t amount);

}  // namespace velta::staking
