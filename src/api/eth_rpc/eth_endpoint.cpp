#include "api/eth_rpc/eth_endpoint.hpp"

#include <utility>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "api/eth_rpc/eth_methods.hpp"
#include "api/jsonrpc/jsonrpc_endpoint.hpp"
#include "api/jsonrpc/jsonrpc_envelope.hpp"

namespace velta::api::eth {
namespace {

using nlohmann::json;

std::string eth_parse_error_text(const json::parse_error& e) {
  std::string_view text = e.what();
  if (const auto close = text.find("] "); text.starts_with('[') && close != std::string_view::npos) {
    text.remove_prefix(close + 2);
  }
  return std::string(text);
}

// One member: "method" (a string, else empty), "params" and "id" (null when absent).
runtime::Task<JsonRpcResponse> eth_run_one(const json& value, std::shared_ptr<const EthContext> ctx) {
  std::string method;
  json params, id;
  if (value.is_object()) {
    if (auto it = value.find("method"); it != value.end() && it->is_string()) method = it->get<std::string>();
    if (auto it = value.find("params"); it != value.end()) params = *it;
    if (auto it = value.find("id"); it != value.end()) id = *it;
  }
  auto dispatching = dispatch_eth_method(std::move(method), std::move(params), std::move(id), std::move(ctx));
  co_return co_await std::move(dispatching);
}

}  // namespace

runtime::Task<http::Response> handle_eth_rpc_http(std::string body, std::shared_ptr<const EthContext> ctx) {
  json value;
  try {
    value = json::parse(body);
  } catch (const json::parse_error& e) {
    co_return http::Response::json(write_jsonrpc_response(
        jsonrpc_error(nullptr, kRpcParseError, fmt::format("Parse error: {}", eth_parse_error_text(e)))));
  }
  body.clear();
  if (!value.is_array()) {
    auto running = eth_run_one(value, ctx);
    JsonRpcResponse reply = co_await std::move(running);
    co_return http::Response::json(write_jsonrpc_response(reply));
  }
  if (value.size() > MAX_RPC_BATCH) {
    co_return http::Response::json(write_jsonrpc_response(
        jsonrpc_error(nullptr, kRpcInvalidRequest, fmt::format("Batch too large: max {} requests", MAX_RPC_BATCH))));
  }
  std::vector<JsonRpcResponse> replies;
  for (const json& member : value) {
    auto running = eth_run_one(member, ctx);
    replies.push_back(co_await std::move(running));
  }
  co_return http::Response::json(write_jsonrpc_responses(replies));
}

void add_eth_route_handler(std::map<std::string, http::Handler>& handlers, std::shared_ptr<const EthContext> ctx) {
  handlers.try_emplace("POST /eth", [ctx](const http::Request& req, const http::PathParams&) {
    return handle_eth_rpc_http(req.body, ctx);
  });
}

}  // namespace velta::api::eth
