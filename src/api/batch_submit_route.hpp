#pragma once
// POST /transactions/batch after the route's key, size and rate checks: the body must be a
// JSON array of transactions; a body that does not decode is refused ("Request body
// deserialize error: {}"); the list goes to batch submission, whose reply is sent unchanged.
#include <memory>
#include <string>

#include "http/message.hpp"
#include "http/routes.hpp"
#include "runtime/task.hpp"
#include "tx_fabric/batch_submit_handler.hpp"

namespace velta::api {

runtime::Task<http::Response> handle_http_submit_batch(std::string body,
                                                       std::shared_ptr<const tx_fabric::BatchSubmitServices> services);

http::Handler submit_batch_handler(std::shared_ptr<const tx_fabric::BatchSubmitServices> services =
                                       std::make_shared<const tx_fabric::BatchSubmitServices>(
                                           tx_fabric::process_batch_submit_services()));

}  // namespace velta::api
