#include "api/batch_submit_route.hpp"

#include <nlohmann/json.hpp>

#include "transaction/transaction_json.hpp"

namespace velta::api {
namespace {

http::Response batch_body_refusal(const std::string& error) {
  return http::standard_rejection_reply(
      http::Rejection{http::RejectionKind::bad_request, "Request body deserialize error: " + error, {}});
}

}  // namespace

runtime::Task<http::Response> handle_http_submit_batch(std::string body,
                                                       std::shared_ptr<const tx_fabric::BatchSubmitServices> services) {
  const nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
  if (!value.is_array()) co_return batch_body_refusal("invalid type: expected a sequence");
  std::vector<transaction::Transaction> txs;
  txs.reserve(value.size());
  for (const auto& element : value) {
    auto tx = transaction::transaction_from_value(element);
    if (!tx) co_return batch_body_refusal(tx.error().to_string());
    txs.push_back(std::move(*tx));
  }
  auto handling = tx_fabric::handle_submit_batch(std::move(txs), std::move(services));
  auto reply = co_await std::move(handling);
  if (!reply) co_return http::Response{500, {}, {}, {}};
  co_return http::Response::json(std::move(reply->body), reply->status);
}

http::Handler submit_batch_handler(std::shared_ptr<const tx_fabric::BatchSubmitServices> services) {
  return [services = std::move(services)](const http::Request& request, const http::PathParams&) {
    return handle_http_submit_batch(request.body, services);
  };
}

}  // namespace velta::api
