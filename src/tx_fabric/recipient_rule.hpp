#pragma once
// The admission rule on the recipient of a Transfer: one of the ledger's account forms, the
// base58 text of a 32-byte key or an EVM account, "0x" and 40 lower-case hexadecimal digits
// (the form the EVM state keys its accounts by). The recipient is part of the signed message,
// so another letter case is refused rather than rewritten. Block execution does not apply the
// rule: blocks already stored replay as they were.
#include <optional>
#include <string>
#include <string_view>

#include "transaction/transaction.hpp"

namespace velta::tx_fabric {

// "0x" followed by exactly 40 lower-case hexadecimal digits.
bool is_evm_account_text(std::string_view text);

// The refusal text for a transaction whose recipient is not an account, or nothing.
std::optional<std::string> recipient_refusal(const transaction::Transaction& tx);

}  // namespace velta::tx_fabric
