#pragma once
// POST /rpc: one JSON-RPC request or a batch of up to 100, each run through the dispatcher under
// the request deadline, batch members one after another. Every reply travels with HTTP 200; a
// request without an `id` member is a notification: it runs and gets no reply, and an answer
// with no reply in it is HTTP 204 with no body. The route's body limit and rate limit run before
// the handler; the Content-Type is not looked at.
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/jsonrpc/jsonrpc_context.hpp"
#include "http/message.hpp"
#include "http/routes.hpp"
#include "runtime/task.hpp"

namespace velta::api {

inline constexpr std::uint64_t MAX_RPC_BODY_BYTES = 2'097'152;
inline constexpr std::size_t MAX_RPC_BATCH = 100;

// The token of an `authorization` header: exactly "Bearer ", then the rest without surrounding
// white space; nothing when absent, of another form or empty.
std::optional<std::string> rpc_bearer_token(std::optional<std::string_view> authorization);

runtime::Task<http::Response> handle_jsonrpc_http(std::string body, std::optional<std::string> authorization,
                                                  std::shared_ptr<const RpcContext> ctx);

// Adds "POST /rpc" over `ctx`; keeps a handler already given.
void add_jsonrpc_route_handler(std::map<std::string, http::Handler>& handlers, std::shared_ptr<const RpcContext> ctx);

}  // namespace velta::api
