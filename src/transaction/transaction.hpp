#pragma once
// The transaction record shared by every kind of transaction the chain knows.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/bytes.hpp"
#include "util/u128.hpp"

namespace velta::transaction {

// Variant numbers are the indexes used by every encoding.
enum class TransactionType : std::uint8_t {
  Transfer = 0,
  StakeDelegate = 1,
  StakeUndelegate = 2,
  Vote = 3,
  ContractDeploy = 4,
  ContractCall = 5,
  RegisterValidator = 6,
  ValidatorExit = 7,
  WithdrawStake = 8,
  TokenOp = 9,
  EvmTransfer = 10,
  EvmContract = 11,
};
inline constexpr std::size_t kTransactionTypeCount = 12;

// How this node obtained the transaction.
enum class TxOrigin : std::uint8_t {
  Local = 0,
  Network = 1,
  Replay = 2,
  Synthetic = 3,
  Unknown = 4,
};
inline constexpr std::size_t kTxOriginCount = 5;

// Names of the enumerators in declaration order (JSON and log forms).
inline constexpr std::array<std::string_view, kTransactionTypeCount> kTransactionTypeNames = {
    "Transfer",          "StakeDelegate", "StakeUndelegate", "Vote",        "ContractDeploy", "ContractCall",
    "RegisterValidator", "ValidatorExit", "WithdrawStake",   "TokenOp",     "EvmTransfer",    "EvmContract"};
inline constexpr std::array<std::string_view, kTxOriginCount> kTxOriginNames = {"Local", "Network", "Replay",
                                                                               "Synthetic", "Unknown"};
static_assert(static_cast<std::size_t>(TransactionType::EvmContract) + 1 == kTransactionTypeNames.size());
static_assert(static_cast<std::size_t>(TxOrigin::Unknown) + 1 == kTxOriginNames.size());

// One declared key-value access: (contract address, key, writable).
struct KvAccess {
  std::string contract;
  std::string key;
  bool writable = false;

  bool operator==(const KvAccess&) const = default;
};

// Fields in declaration order; the order is the order of every encoding.
struct Transaction {
  Hash32 recent_blockhash{};
  std::uint64_t last_valid_slot = 0;
  std::string from;
  std::string to;
  u128 amount = 0;
  std::uint64_t compute_units = 0;
  std::uint64_t fee = 0;
  std::string signature;
  std::string public_key;
  std::uint64_t timestamp = 0;
  std::string tx_hash;
  std::optional<std::string> processor;
  std::optional<std::string> wasm;
  std::uint64_t priority_fee = 0;
  std::optional<Hash32> idempotency_key;
  TransactionType transaction_type = TransactionType::Transfer;
  TxOrigin origin = TxOrigin::Unknown;
  std::optional<Bytes> vote_data;
  std::vector<std::string> read_set;
  std::vector<std::string> write_set;
  std::vector<KvAccess> kv_access_list;
  std::optional<Bytes> token_op;

  bool operator==(const Transaction&) const = default;
};

// Variant names as they appear in text forms ("Transfer", "EvmContract", ...).
std::string_view to_string(TransactionType t);
std::string_view to_string(TxOrigin o);
std::optional<TransactionType> transaction_type_from_name(std::string_view name);
std::optional<TxOrigin> tx_origin_from_name(std::string_view name);

}  // namespace velta::transaction
