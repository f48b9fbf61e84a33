#pragma once
// Transactions that clients submit as text: JSON, else base58, else base64 of the bytes.
#include <cstddef>
#include <string_view>

#include "transaction/transaction.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::validator {

// Longest text that can encode the largest canonical transaction: its base58 form (longer than
// its base64 form). Longer texts are refused before any base58 or base64 work.
std::size_t max_transaction_text_len();

// The compact record form, else the JSON form of the bytes. Error: "Failed to deserialize
// transaction as bincode ({}) or JSON ({})" with the compact, then the JSON reason.
Result<transaction::Transaction> decode_submitted_transaction(ByteView bytes);

// Trims white space, then tries JSON, base58 and base64 in that order. Error: "Failed to parse
// transaction as JSON, base58, or base64 ({})" with the base58 and base64 reasons ("base58
// decode: {}" / "base58: {}", "base64 decode: {}" / "base64: {}") joined by "; ".
Result<transaction::Transaction> decode_transaction_text(std::string_view text);

}  // namespace velta::validator
