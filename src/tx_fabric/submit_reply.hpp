#pragma once
// The verdict of single-transaction admission as the HTTP submission route answers it.
#include <cstdint>
#include <functional>
#include <string>

#include "runtime/task.hpp"
#include "transaction/transaction.hpp"

namespace velta::tx_fabric {

struct SubmitReply {
  std::uint16_t status = 200;
  std::string body;  // a JSON object, keys in ascending byte order

  bool accepted() const { return status >= 200 && status < 300; }
  // The refusal text: the body's "message", else the whole body.
  std::string refusal_text() const;
};

// Admission of one decoded transaction, as the submission route calls it.
using SubmitTransactionHandler = std::function<runtime::Task<SubmitReply>(transaction::Transaction)>;

// The refusal while admission is not running (not built yet, or shutdown has begun): 503
// {"code":"SUBMISSION_UNAVAILABLE","message":"transaction admission is not running","status":"error"}.
SubmitReply submission_unavailable_reply();

}  // namespace velta::tx_fabric
