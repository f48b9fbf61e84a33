#include "api/submit_route.hpp"

#include <nlohmann/json.hpp>

#include "enterprise/travel_rule.hpp"
#include "transaction/canonical.hpp"
#include "transaction/transaction_json.hpp"
#include "util/log.hpp"

namespace velta::api {
namespace {

http::Response submit_error_reply(std::uint16_t status, std::string_view code, std::string_view message) {
  return http::Response::json(
      nlohmann::json{{"code", code}, {"message", message}, {"status", "error"}}.dump(), status);
}

}  // namespace

http::Response submission_unavailable_response() {
  tx_fabric::SubmitReply reply = tx_fabric::submission_unavailable_reply();
  return http::Response::json(std::move(reply.body), reply.status);
}

runtime::Task<http::Response> handle_http_submit_transaction(std::string body,
                                                             tx_fabric::SubmitTransactionHandler submit) {
  nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
  if (!value.is_object()) co_return submit_error_reply(400, "INVALID_TRANSACTION_BODY", "expected transaction object");

  std::optional<enterprise::TravelRuleData> travel_rule;
  auto key = value.find("travel_rule_data");
  if (key == value.end()) key = value.find("travelRuleData");
  if (key != value.end() && !key->is_null()) {
    auto decoded = enterprise::travel_rule_from_value(*key);
    if (!decoded) co_return submit_error_reply(400, "INVALID_TRAVEL_RULE_DATA", decoded.error());
    travel_rule = std::move(*decoded);
  }

  auto decoded_tx = transaction::transaction_from_value(value);
  if (!decoded_tx) co_return submit_error_reply(400, "INVALID_TRANSACTION_BODY", decoded_tx.error().message);
  transaction::Transaction tx = std::move(*decoded_tx);
  const std::string canonical_hash = transaction::canonical_tx_hash(tx);
  if (tx.tx_hash.empty()) tx.tx_hash = canonical_hash;

  if (travel_rule && tx.transaction_type == transaction::TransactionType::Transfer) {
    enterprise::record_travel_rule(canonical_hash, std::move(*travel_rule));
  }

  VLOG_INFO(kTransactionLogTarget, "[HTTP_TX_SUBMIT] handle_transaction_submit_http called");
  if (!submit) co_return submission_unavailable_response();
  tx_fabric::SubmitReply reply = co_await submit(std::move(tx));
  co_return http::Response::json(std::move(reply.body), reply.status);
}

http::Handler submit_transaction_handler(tx_fabric::SubmitTransactionHandler submit) {
  return [submit = std::move(submit)](const http::Request& request, const http::PathParams&) {
    return handle_http_submit_transaction(request.body, submit);
  };
}

}  // namespace velta::api
