#pragma once
// The JSON-RPC 2.0 request and reply records, the error codes and the reply builders shared by
// the native and the Ethereum endpoints. The reply record and its error object are written in
// their declared member order; results are generic values whose objects write their keys in
// ascending byte order.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace velta::api {

inline constexpr std::int64_t kRpcParseError = -32700;
inline constexpr std::int64_t kRpcInvalidRequest = -32600;
inline constexpr std::int64_t kRpcMethodNotFound = -32601;
inline constexpr std::int64_t kRpcInvalidParams = -32602;
inline constexpr std::int64_t kRpcInternalError = -32603;

struct JsonRpcRequest {
  std::string jsonrpc;
  // Absent (a notification) is told apart from an explicit null.
  std::optional<nlohmann::json> id;
  std::string method;
  nlohmann::json params;  // null when absent

  // The id the reply carries: null when the request had none.
  nlohmann::json reply_id() const { return id.value_or(nlohmann::json()); }
};

struct JsonRpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<nlohmann::json> data;
};

struct JsonRpcResponse {
  nlohmann::json id;
  std::optional<nlohmann::json> result;  // the result form
  std::optional<JsonRpcError> error;     // the error form
};

// An object read by key, or an array read by position (jsonrpc, id, method, params); the error
// is the decoder's text ("missing field `method`", a wrong type or length).
Result<JsonRpcRequest> decode_jsonrpc_request(const nlohmann::json& value);

JsonRpcResponse jsonrpc_result(nlohmann::json id, nlohmann::json result);
JsonRpcResponse jsonrpc_error(nlohmann::json id, std::int64_t code, std::string message);

// Compact text: jsonrpc, id, then result or error (code, message, data when present).
std::string write_jsonrpc_response(const JsonRpcResponse& reply);
// A JSON array of the replies, in list order.
std::string write_jsonrpc_responses(const std::vector<JsonRpcResponse>& replies);

// {"context":{"slot":slot},"value":value}.
nlohmann::json rpc_with_context(std::uint64_t slot, nlohmann::json value);

}  // namespace velta::api
