#pragma once
// The undo record of a block (column family `undo_log`, keyed by the block hash): what
// rollback needs to put back the state before the block. Compact form: members in order.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "account/account_data.hpp"
#include "codec/compact.hpp"
#include "util/bytes.hpp"

namespace velta::blockchain {
namespace undo {

struct Undelegated {
  std::string delegator;
  std::string validator;
  std::uint64_t amount = 0;
  bool operator==(const Undelegated&) const = default;
};
struct Delegated {
  std::string delegator;
  std::string validator;
  std::uint64_t amount = 0;
  bool operator==(const Delegated&) const = default;
};
struct RegistrationRemoved {
  std::string validator;
  std::uint64_t stake = 0;
  std::uint16_t commission_bps = 0;
  bool operator==(const RegistrationRemoved&) const = default;
};
struct Registered {
  std::string validator;
  std::uint64_t stake = 0;
  bool operator==(const Registered&) const = default;
};
struct ValidatorExited {
  std::string validator;
  bool operator==(const ValidatorExited&) const = default;
};
struct Withdrawn {
  std::string delegator;
  std::string validator;
  bool operator==(const Withdrawn&) const = default;
};

template <class V, codec::RecordOf<Undelegated> T>
void compact_fields(V& v, T& x) {
  v(x.delegator, x.validator, x.amount);
}
template <class V, codec::RecordOf<Delegated> T>
void compact_fields(V& v, T& x) {
  v(x.delegator, x.validator, x.amount);
}
template <class V, codec::RecordOf<RegistrationRemoved> T>
void compact_fields(V& v, T& x) {
  v(x.validator, x.stake, x.commission_bps);
}
template <class V, codec::RecordOf<Registered> T>
void compact_fields(V& v, T& x) {
  v(x.validator, x.stake);
}
template <class V, codec::RecordOf<ValidatorExited> T>
void compact_fields(V& v, T& x) {
  v(x.validator);
}
template <class V, codec::RecordOf<Withdrawn> T>
void compact_fields(V& v, T& x) {
  v(x.delegator, x.validator);
}

// EVM state before the block, per account key text ("0x" and 40 hex digits).
struct NoncePreimage {
  std::string key;
  std::optional<std::array<std::uint8_t, 8>> nonce;
  bool operator==(const NoncePreimage&) const = default;
};
struct AccountPreimage {
  std::string key;
  std::optional<Bytes> record;
  std::optional<std::array<std::uint8_t, 8>> rem;
  bool operator==(const AccountPreimage&) const = default;
};
struct CodeHashPreimage {
  std::string key;
  std::optional<Hash32> code_hash;
  bool operator==(const CodeHashPreimage&) const = default;
};
// 84 raw bytes: address, slot (big-endian), value.
struct StoragePreimage {
  std::array<std::uint8_t, 20> address{};
  Hash32 slot{};
  Hash32 value{};
  bool operator==(const StoragePreimage&) const = default;
};

template <class V, codec::RecordOf<NoncePreimage> T>
void compact_fields(V& v, T& x) {
  v(x.key, x.nonce);
}
template <class V, codec::RecordOf<AccountPreimage> T>
void compact_fields(V& v, T& x) {
  v(x.key, x.record, x.rem);
}
template <class V, codec::RecordOf<CodeHashPreimage> T>
void compact_fields(V& v, T& x) {
  v(x.key, x.code_hash);
}
template <class V, codec::RecordOf<StoragePreimage> T>
void compact_fields(V& v, T& x) {
  v(x.address, x.slot, x.value);
}

}  // namespace undo

// Staking changes of a block, variant indexes 0 to 5 in this order.
using UndoOp = std::variant<undo::Undelegated, undo::Delegated, undo::RegistrationRemoved, undo::Registered,
                            undo::ValidatorExited, undo::Withdrawn>;

struct UndoBlock {
  std::string block_hash;
  // Ordered, so one record always encodes to the same bytes.
  std::map<std::string, account::AccountData> prior_accounts;
  std::vector<UndoOp> stake_ops;
  std::vector<undo::NoncePreimage> nonce_preimages;
  std::vector<undo::AccountPreimage> account_preimages;
  std::vector<undo::CodeHashPreimage> code_hash_preimages;
  std::vector<undo::StoragePreimage> storage_preimages;

  bool operator==(const UndoBlock&) const = default;
};

template <class V, codec::RecordOf<UndoBlock> T>
void compact_fields(V& v, T& u) {
  v(u.block_hash, u.prior_accounts, u.stake_ops, u.nonce_preimages, u.account_preimages, u.code_hash_preimages,
    u.storage_preimages);
}

}  // namespace velta::blockchain
