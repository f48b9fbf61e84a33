#include "api/simulation_routes.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/query_sources.hpp"
#include "api/route_frame.hpp"
#include "blockchain/tx_canonical_limits.hpp"
#include "runtime/blocking_pool.hpp"
#include "transaction/transaction_compact.hpp"
#include "transaction/transaction_json.hpp"
#include "util/base58.hpp"
#include "util/base64.hpp"

namespace velta::api {
namespace {

using nlohmann::json;
using transaction::Transaction;

http::Response simulation_error(std::string message) {
  return json_reply(json{{"error", {{"code", -32602}, {"message", std::move(message)}}}, {"id", 1}, {"jsonrpc", "2.0"}},
                    400);
}

http::Response simulation_bad_body(std::string reason) {
  return http::standard_rejection_reply(
      http::Rejection{http::RejectionKind::bad_request, "Request body deserialize error: " + reason, {}});
}

// The encodedTransaction of a request body (an object or the array of the three values),
// or the reason it does not decode.
Result<std::string, std::string> simulation_encoded(const std::string& body) {
  const json value = json::parse(body, nullptr, false);
  if (value.is_discarded()) return Err(std::string("invalid JSON"));
  const json* encoded = nullptr;
  const json* flags[2] = {nullptr, nullptr};
  if (value.is_object()) {
    if (auto it = value.find("encodedTransaction"); it != value.end()) encoded = &*it;
    if (auto it = value.find("sigVerify"); it != value.end()) flags[0] = &*it;
    if (auto it = value.find("replaceRecentBlockhash"); it != value.end()) flags[1] = &*it;
  } else if (value.is_array() && !value.empty() && value.size() <= 3) {
    encoded = &value[0];
    for (std::size_t i = 1; i < value.size(); ++i) flags[i - 1] = &value[i];
  } else {
    return Err(std::string("expected a request object"));
  }
  if (encoded == nullptr) return Err(std::string("missing field `encodedTransaction`"));
  if (!encoded->is_string()) return Err(std::string("invalid type for `encodedTransaction`"));
  for (const json* flag : flags) {
    if (flag != nullptr && !flag->is_boolean() && !flag->is_null()) return Err(std::string("invalid type for a flag"));
  }
  return encoded->get<std::string>();
}

Result<Transaction, std::string> simulation_transaction(const Bytes& bytes) {
  if (auto compact = transaction::decode_transaction_record(bytes)) return std::move(*compact);
  auto parsed = transaction::transaction_from_json(ByteView(bytes));
  if (parsed) return std::move(*parsed);
  return Err(fmt::format("Failed to deserialize transaction (tried bincode + JSON): {}", parsed.error().to_string()));
}

}  // namespace

SimulationSources SimulationSources::process() {
  SimulationSources s;
  s.snapshot = [] { return read_api_snapshot(); };
  s.account_balance = QuerySources::process().account_balance;
  return s;
}

std::size_t simulation_base58_max_text() {
  // Each base58 digit carries log2(58) > 5.857 bits: 8 bits need at most 1.366 digits.
  return static_cast<std::size_t>(blockchain::TxCanonicalLimits::kMaxCanonicalSize * 1366 / 1000 + 1);
}

std::optional<Bytes> decode_encoded_transaction(std::string_view text) {
  if (text.size() <= simulation_base58_max_text()) {
    if (auto bytes = util::base58_decode(text, simulation_base58_max_text())) return std::move(*bytes);
  }
  if (auto bytes = util::base64_decode(text)) return std::move(*bytes);
  return std::nullopt;
}

runtime::Task<http::Response> handle_simulate_transaction(SimulationSources sources, std::string body) {
  auto encoded = simulation_encoded(body);
  if (!encoded) co_return simulation_bad_body(encoded.error());
  auto decoding = [text = std::move(*encoded)] { return decode_encoded_transaction(text); };
  const std::optional<Bytes> bytes = co_await runtime::run_blocking(std::move(decoding));
  if (!bytes) co_return simulation_error("Invalid transaction encoding");
  auto read = simulation_transaction(*bytes);
  if (!read) co_return simulation_error(read.error());
  const Transaction tx = std::move(*read);

  std::uint64_t slot = 0;
  if (auto snapshot = sources.snapshot ? sources.snapshot() : std::nullopt) slot = snapshot->current_slot;
  u128 balance = 0;
  if (sources.account_balance) {
    auto looking = sources.account_balance(tx.from, slot);
    const Result<u128> found = co_await std::move(looking);
    if (found) balance = *found;
  }
  const u128 need = saturating_add(tx.amount, u128{tx.fee});

  json err = nullptr;
  std::vector<std::string> logs;
  std::uint64_t units = tx.compute_units;
  const bool contract = tx.transaction_type == transaction::TransactionType::ContractDeploy ||
                        tx.transaction_type == transaction::TransactionType::ContractCall;
  if (balance < need) {
    err = json{{"InsufficientFundsForFee",
                {{"message", fmt::format("Insufficient funds: need {} but have {}", u128_to_string(need),
                                         u128_to_string(balance))}}}};
    logs.emplace_back("Transaction simulation failed: insufficient funds");
  } else if (contract && sources.contract) {
    auto running = sources.contract(tx, slot);
    Result<ContractSimulationRun> run = co_await std::move(running);
    if (run) {
      logs = std::move(run->logs);
      units = run->units_consumed;
    } else {
      err = json{{"ContractError", {{"message", run.error()}}}};
      logs.push_back(fmt::format("Contract simulation failed: {}", run.error()));
    }
  } else if (contract) {
    logs.emplace_back("Transaction simulation succeeded (no contract executor)");
  } else {
    logs.emplace_back("Transaction simulation succeeded");
  }
  co_return json_reply(json{{"id", 1},
                            {"jsonrpc", "2.0"},
                            {"result",
                             {{"context", {{"slot", slot}}},
                              {"value",
                               {{"accounts", nullptr},
                                {"err", std::move(err)},
                                {"logs", std::move(logs)},
                                {"returnData", nullptr},
                                {"unitsConsumed", std::max(units, kSimulationMinUnits)}}}}}});
}

std::uint64_t backlog_priority_fee(std::size_t pending) {
  if (pending > 5000) return 10'000;
  if (pending > 1000) return 1'000;
  return 0;
}

http::Response prioritization_fees_reply(const SimulationSources& sources) {
  std::uint64_t current = 0;
  if (auto snapshot = sources.snapshot ? sources.snapshot() : std::nullopt) current = snapshot->current_slot;
  const std::uint64_t start = current < kPriorityFeeWindow ? 0 : current - kPriorityFeeWindow;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> fees;
  for (std::uint64_t s = start;; ++s) {
    const bool running = sources.fabric.available && sources.fabric.available();
    fees.emplace_back(running ? backlog_priority_fee(sources.fabric.pending_count()) : 0, s);
    if (s == current) break;
  }
  const std::size_t first = fees.size() > kPriorityFeeEntries ? fees.size() - kPriorityFeeEntries : 0;
  json result = json::array();
  for (std::size_t i = first; i < fees.size(); ++i) {
    result.push_back(json{{"prioritizationFee", fees[i].first}, {"slot", fees[i].second}});
  }
  return json_reply(json{{"id", 1}, {"jsonrpc", "2.0"}, {"result", std::move(result)}});
}

void add_simulation_route_handlers(std::map<std::string, http::Handler>& handlers, const SimulationSources& sources) {
  handlers.try_emplace("POST /rpc/simulateTransaction", [sources](const http::Request& request, const http::PathParams&) {
    return handle_simulate_transaction(sources, request.body);
  });
  handlers.try_emplace("POST /rpc/getRecentPrioritizationFees",
                       [sources](const http::Request&, const http::PathParams&) {
                         return ready_response(prioritization_fees_reply(sources));
                       });
}

}  // namespace velta::api
