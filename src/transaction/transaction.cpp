#include "transaction/transaction.hpp"

namespace velta::transaction {
namespace {

constexpr std::array<std::string_view, kTransactionTypeCount> kTypeNames = {
    "Transfer",          "StakeDelegate", "StakeUndelegate", "Vote",          "ContractDeploy", "ContractCall",
    "RegisterValidator", "ValidatorExit", "WithdrawStake",   "TokenOp",       "EvmTransfer",    "EvmContract"};
constexpr std::array<std::string_view, kTxOriginCount> kOriginNames = {"Local", "Network", "Replay", "Synthetic",
                                                                       "Unknown"};
static_assert(static_cast<std::size_t>(TransactionType::EvmContract) + 1 == kTypeNames.size());
static_assert(static_cast<std::size_t>(TxOrigin::Unknown) + 1 == kOriginNames.size());

}  // namespace

std::string_view to_string(TransactionType t) {
  auto i = static_cast<std::size_t>(t);
  return i < kTypeNames.size() ? kTypeNames[i] : std::string_view("?");
}

std::string_view to_string(TxOrigin o) {
  auto i = static_cast<std::size_t>(o);
  return i < kOriginNames.size() ? kOriginNames[i] : std::string_view("?");
}

std::optional<TransactionType> transaction_type_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kTypeNames.size(); ++i) {
    if (kTypeNames[i] == name) return static_cast<TransactionType>(i);
  }
  return std::nullopt;
}

std::optional<TxOrigin> tx_origin_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kOriginNames.size(); ++i) {
    if (kOriginNames[i] == name) return static_cast<TxOrigin>(i);
  }
  return std::nullopt;
}

}  // namespace velta::transaction
