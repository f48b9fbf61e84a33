#pragma once
// The body of a block's stored state-delta record (the payload): six sections, each an
// 8-byte count and its items, then the optional staking digest. Every section is a sequence
// in its stored order: nothing is sorted, and an account key given twice stays twice.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "account/account_data.hpp"
#include "codec/compact.hpp"
#include "contract/contract_record.hpp"
#include "util/bytes.hpp"

namespace velta::blockchain {

// An account's state after the block.
using AccountDelta = account::AccountData;

struct AccountUpdate {
  std::string account;
  AccountDelta data;
  bool operator==(const AccountUpdate&) const = default;
};
template <class V, codec::RecordOf<AccountUpdate> T>
void compact_fields(V& v, T& x) {
  v(x.account, x.data);
}

struct KvUpdate {
  Bytes key;
  Bytes value;
  bool operator==(const KvUpdate&) const = default;
};
template <class V, codec::RecordOf<KvUpdate> T>
void compact_fields(V& v, T& x) {
  v(x.key, x.value);
}

namespace staking_op {
struct Delegate {
  std::string delegator;
  std::string validator;
  std::uint64_t amount = 0;
  bool operator==(const Delegate&) const = default;
};
struct Undelegate {
  std::string delegator;
  std::string validator;
  std::uint64_t amount = 0;
  bool operator==(const Undelegate&) const = default;
};
struct RegisterValidator {
  std::string validator;
  std::uint64_t stake = 0;
  std::uint16_t commission_bps = 0;
  bool operator==(const RegisterValidator&) const = default;
};
struct UnregisterValidator {
  std::string validator;
  std::uint64_t stake = 0;
  bool operator==(const UnregisterValidator&) const = default;
};
struct ValidatorExit {
  std::string validator;
  bool operator==(const ValidatorExit&) const = default;
};
struct Withdraw {
  std::string delegator;
  std::string validator;
  bool operator==(const Withdraw&) const = default;
};

template <class V, codec::RecordOf<Delegate> T>
void compact_fields(V& v, T& x) {
  v(x.delegator, x.validator, x.amount);
}
template <class V, codec::RecordOf<Undelegate> T>
void compact_fields(V& v, T& x) {
  v(x.delegator, x.validator, x.amount);
}
template <class V, codec::RecordOf<RegisterValidator> T>
void compact_fields(V& v, T& x) {
  v(x.validator, x.stake, x.commission_bps);
}
template <class V, codec::RecordOf<UnregisterValidator> T>
void compact_fields(V& v, T& x) {
  v(x.validator, x.stake);
}
template <class V, codec::RecordOf<ValidatorExit> T>
void compact_fields(V& v, T& x) {
  v(x.validator);
}
template <class V, codec::RecordOf<Withdraw> T>
void compact_fields(V& v, T& x) {
  v(x.delegator, x.validator);
}
}  // namespace staking_op

// Variant indexes 0 to 5 in this order.
using StakingOp = std::variant<staking_op::Delegate, staking_op::Undelegate, staking_op::RegisterValidator,
                               staking_op::UnregisterValidator, staking_op::ValidatorExit, staking_op::Withdraw>;

using EvmAddress = std::array<std::uint8_t, 20>;
// 256-bit numbers as 32 bytes, big-endian.
using U256Be = std::array<std::uint8_t, 32>;

namespace evm_change {
struct Account {
  EvmAddress address{};
  U256Be balance{};
  std::uint64_t nonce = 0;
  Hash32 code_hash{};
  std::optional<Bytes> code;
  bool operator==(const Account&) const = default;
};
struct Storage {
  EvmAddress address{};
  U256Be slot{};
  U256Be value{};
  bool operator==(const Storage&) const = default;
};
struct Destroyed {
  EvmAddress address{};
  bool operator==(const Destroyed&) const = default;
};

template <class V, codec::RecordOf<Account> T>
void compact_fields(V& v, T& x) {
  v(x.address, x.balance, x.nonce, x.code_hash, x.code);
}
template <class V, codec::RecordOf<Storage> T>
void compact_fields(V& v, T& x) {
  v(x.address, x.slot, x.value);
}
template <class V, codec::RecordOf<Destroyed> T>
void compact_fields(V& v, T& x) {
  v(x.address);
}
}  // namespace evm_change

// Variant indexes 0 to 2 in this order.
using EvmStateChange = std::variant<evm_change::Account, evm_change::Storage, evm_change::Destroyed>;

struct StateDeltaPayload {
  std::vector<AccountUpdate> accounts;
  std::vector<KvUpdate> kv_updates;
  std::vector<contract::Contract> contract_deployments;
  std::vector<StakingOp> staking_ops;
  std::vector<EvmStateChange> evm_changes;
  std::optional<Hash32> staking_digest;

  bool operator==(const StateDeltaPayload&) const = default;
};

template <class V, codec::RecordOf<StateDeltaPayload> T>
void compact_fields(V& v, T& p) {
  v(p.accounts, p.kv_updates, p.contract_deployments, p.staking_ops, p.evm_changes, p.staking_digest);
}

}  // namespace velta::blockchain
