#include "api/jsonrpc/jsonrpc_endpoint.hpp"

#include <utility>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "api/jsonrpc/jsonrpc_dispatch.hpp"
#include "api/jsonrpc/jsonrpc_envelope.hpp"
#include "api/route_frame.hpp"
#include "runtime/timer.hpp"

namespace velta::api {
namespace {

constexpr std::string_view kRpcBearerPrefix = "Bearer ";

// The parser's message without its "[json.exception...] " tag.
std::string rpc_parse_error_text(const nlohmann::json::parse_error& e) {
  std::string_view text = e.what();
  if (const auto close = text.find("] "); text.starts_with('[') && close != std::string_view::npos) {
    text.remove_prefix(close + 2);
  }
  return std::string(text);
}

// One request of the body: decoded, run under the deadline; nothing for a notification.
runtime::Task<std::optional<JsonRpcResponse>> rpc_run_one(const nlohmann::json& value, const RpcContext& ctx,
                                                          const std::optional<std::string>& bearer) {
  auto request = decode_jsonrpc_request(value);
  if (!request) {
    co_return jsonrpc_error(nullptr, kRpcInvalidRequest, fmt::format("Invalid request: {}", request.error()));
  }
  const bool notification = !request->id.has_value();
  nlohmann::json id = request->reply_id();
  auto dispatching = dispatch_jsonrpc_method(std::move(*request), ctx, bearer);
  auto reply = co_await runtime::with_timeout(std::move(dispatching), ctx.request_timeout);
  if (notification) co_return std::nullopt;
  if (!reply) co_return jsonrpc_error(std::move(id), kRpcInternalError, "JSON-RPC request timed out");
  co_return std::move(*reply);
}

http::Response rpc_http_reply(std::string body) { return http::Response::json(std::move(body)); }

}  // namespace

std::optional<std::string> rpc_bearer_token(std::optional<std::string_view> authorization) {
  if (!authorization || !authorization->starts_with(kRpcBearerPrefix)) return std::nullopt;
  const std::string_view token = trim_unicode_space(authorization->substr(kRpcBearerPrefix.size()));
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

runtime::Task<http::Response> handle_jsonrpc_http(std::string body, std::optional<std::string> authorization,
                                                  std::shared_ptr<const RpcContext> ctx) {
  const std::optional<std::string> bearer = rpc_bearer_token(authorization);
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(body);
  } catch (const nlohmann::json::parse_error& e) {
    co_return rpc_http_reply(write_jsonrpc_response(
        jsonrpc_error(nullptr, kRpcParseError, fmt::format("Parse error: {}", rpc_parse_error_text(e)))));
  }
  body.clear();
  if (!value.is_array()) {
    auto running = rpc_run_one(value, *ctx, bearer);
    auto reply = co_await std::move(running);
    if (!reply) co_return http::Response{204, {}, {}, {}};
    co_return rpc_http_reply(write_jsonrpc_response(*reply));
  }
  if (value.empty()) {
    co_return rpc_http_reply(write_jsonrpc_response(jsonrpc_error(nullptr, kRpcInvalidRequest, "Invalid empty batch")));
  }
  if (value.size() > MAX_RPC_BATCH) {
    co_return rpc_http_reply(write_jsonrpc_response(
        jsonrpc_error(nullptr, kRpcInvalidRequest, fmt::format("Batch too large: max {} requests", MAX_RPC_BATCH))));
  }
  std::vector<JsonRpcResponse> replies;
  for (const nlohmann::json& member : value) {
    auto running = rpc_run_one(member, *ctx, bearer);
    auto reply = co_await std::move(running);
    if (reply) replies.push_back(std::move(*reply));
  }
  if (replies.empty()) co_return http::Response{204, {}, {}, {}};
  co_return rpc_http_reply(write_jsonrpc_responses(replies));
}

void add_jsonrpc_route_handler(std::map<std::string, http::Handler>& handlers, std::shared_ptr<const RpcContext> ctx) {
  handlers.try_emplace("POST /rpc", [ctx](const http::Request& req, const http::PathParams&) {
    std::optional<std::string> authorization;
    if (auto header = req.header("authorization")) authorization.emplace(*header);
    return handle_jsonrpc_http(req.body, std::move(authorization), ctx);
  });
}

}  // namespace velta::api
