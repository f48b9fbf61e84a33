#pragma once
// JSON form of Transaction: read from text, bytes or a generic value; written as the
// object form with all 22 keys in declaration order.
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "transaction/transaction.hpp"
#include "util/bytes.hpp"
#include "util/result.hpp"

namespace velta::transaction {

// Reads one transaction at the reader's position (used by records that embed transactions).
json::JResult<Transaction> read_transaction(json::Reader& reader);

// The whole input must be one transaction with only whitespace around it. Errors carry
// the line and column where reading stopped.
json::JResult<Transaction> transaction_from_json(std::string_view text);
json::JResult<Transaction> transaction_from_json(ByteView bytes);
// From a generic value already parsed by the caller: keys are already unique, and an
// `amount` above 2^64-1 cannot be represented there. Errors carry no position.
json::JResult<Transaction> transaction_from_value(const nlohmann::json& value);

// Appends the object form of one transaction.
void write_transaction_json(const Transaction& tx, std::string& out);
// Appends a JSON array of the object forms.
void write_transactions_json(std::span<const Transaction> txs, std::string& out);
void write_transaction(json::Writer& writer, const Transaction& tx);

// Object value with the 22 keys; fails with "number out of range" when `amount` exceeds
// 2^64-1.
Result<nlohmann::json> transaction_to_value(const Transaction& tx);

}  // namespace velta::transaction
