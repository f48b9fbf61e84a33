#pragma once
// POST /transactions/submit after the route's key, size and rate checks: the body must be a
// transaction object; optional travel-rule data ("travel_rule_data", else "travelRuleData";
// null means none) is decoded first; the transaction is decoded, an empty tx_hash filled with
// its canonical hash, a transfer's travel-rule data recorded under the canonical hash, and the
// transaction handed to single-transaction admission, whose reply is sent unchanged.
//
// Travel-rule data is keyed by the canonical hash of the decoded transaction, never by the
// client's tx_hash, so a client cannot plant or overwrite the record of another transaction.
#include <string>

#include "http/message.hpp"
#include "http/routes.hpp"
#include "runtime/task.hpp"
#include "tx_fabric/submit_reply.hpp"

namespace velta::api {

inline constexpr const char* kTransactionLogTarget = "velta_blockchain::transaction";

// `body` is the request body text (already checked to be JSON by the route). Without an
// admission handler the transaction is answered 503 "SUBMISSION_UNAVAILABLE".
runtime::Task<http::Response> handle_http_submit_transaction(std::string body,
                                                             tx_fabric::SubmitTransactionHandler submit);

http::Handler submit_transaction_handler(tx_fabric::SubmitTransactionHandler submit);

// tx_fabric::submission_unavailable_reply as an HTTP reply.
http::Response submission_unavailable_response();

}  // namespace velta::api
