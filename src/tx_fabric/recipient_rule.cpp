#include "tx_fabric/recipient_rule.hpp"

#include <algorithm>

#include "blockchain/tx_canonical_limits.hpp"

namespace velta::tx_fabric {
namespace {

constexpr std::size_t kEvmAccountDigits = 40;

bool is_hex_digit_any_case(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool has_evm_prefix_and_length(std::string_view text) {
  return text.size() == 2 + kEvmAccountDigits && (text.starts_with("0x") || text.starts_with("0X"));
}

}  // namespace

bool is_evm_account_text(std::string_view text) {
  if (text.size() != 2 + kEvmAccountDigits || !text.starts_with("0x")) return false;
  return std::all_of(text.begin() + 2, text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<std::string> recipient_refusal(const transaction::Transaction& tx) {
  if (tx.transaction_type != transaction::TransactionType::Transfer) return std::nullopt;
  const std::string_view to = tx.to;
  if (blockchain::is_base58_pubkey(to) || is_evm_account_text(to)) return std::nullopt;
  if (has_evm_prefix_and_length(to) && std::all_of(to.begin() + 2, to.end(), is_hex_digit_any_case)) {
    return std::string("Transfer: EVM recipient must be written \"0x\" and 40 lower-case hexadecimal digits");
  }
  return std::string(
      "Transfer: recipient must be an account: the base58 text of a 32-byte public key or an EVM address "
      "(\"0x\" and 40 lower-case hexadecimal digits)");
}

}  // namespace velta::tx_fabric
