#include "transaction/transaction.hpp"

namespace velta::transaction {

std::string_view to_string(TransactionType t) {
  auto i = static_cast<std::size_t>(t);
  return i < kTransactionTypeNames.size() ? kTransactionTypeNames[i] : std::string_view("?");
}

std::string_view to_string(TxOrigin o) {
  auto i = static_cast<std::size_t>(o);
  return i < kTxOriginNames.size() ? kTxOriginNames[i] : std::string_view("?");
}

std::optional<TransactionType> transaction_type_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kTransactionTypeNames.size(); ++i) {
    if (kTransactionTypeNames[i] == name) return static_cast<TransactionType>(i);
  }
  return std::nullopt;
}

std::optional<TxOrigin> tx_origin_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kTxOriginNames.size(); ++i) {
    if (kTxOriginNames[i] == name) return static_cast<TxOrigin>(i);
  }
  return std::nullopt;
}

}  // namespace velta::transaction
