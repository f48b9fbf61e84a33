#pragma once
// The method dispatcher: the version check, the debug line, the exact-match lookup in the table
// of 46 method names, and the method's run. A name of the table whose method is not served yet
// answers as an unknown name does.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/jsonrpc/jsonrpc_context.hpp"
#include "api/jsonrpc/jsonrpc_envelope.hpp"
#include "runtime/task.hpp"

namespace velta::api {

inline constexpr const char* kJsonRpcLogTarget = "velta_blockchain::jsonrpc";

// Every method name of the table, in table order.
std::vector<std::string_view> jsonrpc_method_names();
// Whether the table names `method` and a method serves it.
bool jsonrpc_method_served(std::string_view method);

runtime::Task<JsonRpcResponse> dispatch_jsonrpc_method(JsonRpcRequest request, const RpcContext& ctx,
                                                       std::optional<std::string> bearer);

}  // namespace velta::api
