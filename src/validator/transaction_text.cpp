#include "validator/transaction_text.hpp"

#include <fmt/format.h>

#include "blockchain/tx_canonical_limits.hpp"
#include "transaction/transaction_compact.hpp"
#include "transaction/transaction_json.hpp"
#include "util/base58.hpp"
#include "util/base64.hpp"
#include "util/env.hpp"

namespace velta::validator {

std::size_t max_transaction_text_len() {
  // Each base58 digit carries log2(58) > 5.857 bits: n bytes need at most n * 8 / 5.857 + 1
  // digits (a leading zero byte takes one digit, fewer than its share).
  constexpr std::uint64_t n = blockchain::TxCanonicalLimits::kMaxCanonicalSize;
  return static_cast<std::size_t>(n * 8'000 / 5'857 + 1);
}

Result<transaction::Transaction> decode_submitted_transaction(ByteView bytes) {
  auto compact = transaction::decode_transaction_record(bytes);
  if (compact) return std::move(*compact);
  auto json = transaction::transaction_from_json(bytes);
  if (json) return std::move(*json);
  return Err(fmt::format("Failed to deserialize transaction as bincode ({}) or JSON ({})", compact.error().message,
                         json.error().to_string()));
}

Result<transaction::Transaction> decode_transaction_text(std::string_view text) {
  const std::string_view trimmed = util::trim_white_space(text);
  if (auto json = transaction::transaction_from_json(trimmed)) return std::move(*json);
  if (trimmed.size() > max_transaction_text_len()) {
    return Err(fmt::format("Failed to parse transaction as JSON, base58, or base64 (transaction text of {} bytes exceeds "
                           "the longest encoded transaction, {} bytes)",
                           trimmed.size(), max_transaction_text_len()));
  }
  std::string reasons;
  if (auto bytes = util::base58_decode(trimmed, max_transaction_text_len()); !bytes) {
    reasons = fmt::format("base58 decode: {}", bytes.error());
  } else if (auto tx = decode_submitted_transaction(*bytes)) {
    return std::move(*tx);
  } else {
    reasons = fmt::format("base58: {}", tx.error());
  }
  if (auto bytes = util::base64_decode(trimmed); !bytes) {
    reasons += fmt::format("; base64 decode: {}", bytes.error());
  } else if (auto tx = decode_submitted_transaction(*bytes)) {
    return std::move(*tx);
  } else {
    reasons += fmt::format("; base64: {}", tx.error());
  }
  return Err(fmt::format("Failed to parse transaction as JSON, base58, or base64 ({})", reasons));
}

}  // namespace velta::validator
