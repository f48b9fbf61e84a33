#include "api/jsonrpc/jsonrpc_envelope.hpp"

#include <fmt/core.h>

#include "api/route_frame.hpp"

namespace velta::api {
namespace {

std::string rpc_json_kind(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", v.dump());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.dump());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case nlohmann::json::value_t::string:
      return fmt::format("string {}", v.dump());
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

Result<std::string> rpc_string_member(const nlohmann::json& v) {
  if (!v.is_string()) return Err(fmt::format("invalid type: {}, expected a string", rpc_json_kind(v)));
  return v.get<std::string>();
}

}  // namespace

Result<JsonRpcRequest> decode_jsonrpc_request(const nlohmann::json& value) {
  JsonRpcRequest r;
  if (value.is_object()) {
    for (const char* name : {"jsonrpc", "method"}) {
      if (!value.contains(name)) return Err(fmt::format("missing field `{}`", name));
    }
    auto version = rpc_string_member(value.at("jsonrpc"));
    if (!version) return Err(std::move(version).error());
    auto method = rpc_string_member(value.at("method"));
    if (!method) return Err(std::move(method).error());
    r.jsonrpc = std::move(*version);
    r.method = std::move(*method);
    if (auto it = value.find("id"); it != value.end()) r.id = *it;
    if (auto it = value.find("params"); it != value.end()) r.params = *it;
    return r;
  }
  if (value.is_array()) {
    if (value.size() < 3 || value.size() > 4) {
      return Err(fmt::format("invalid length {}, expected struct JsonRpcRequest with 3 or 4 elements", value.size()));
    }
    auto version = rpc_string_member(value[0]);
    if (!version) return Err(std::move(version).error());
    auto method = rpc_string_member(value[2]);
    if (!method) return Err(std::move(method).error());
    r.jsonrpc = std::move(*version);
    r.id = value[1];
    r.method = std::move(*method);
    if (value.size() == 4) r.params = value[3];
    return r;
  }
  return Err(fmt::format("invalid type: {}, expected struct JsonRpcRequest", rpc_json_kind(value)));
}

JsonRpcResponse jsonrpc_result(nlohmann::json id, nlohmann::json result) {
  return JsonRpcResponse{std::move(id), std::move(result), std::nullopt};
}

JsonRpcResponse jsonrpc_error(nlohmann::json id, std::int64_t code, std::string message) {
  return JsonRpcResponse{std::move(id), std::nullopt, JsonRpcError{code, std::move(message), std::nullopt}};
}

std::string write_jsonrpc_response(const JsonRpcResponse& reply) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += dump_reply_value(reply.id);
  if (reply.error) {
    out += R"(,"error":{"code":)";
    out += std::to_string(reply.error->code);
    out += R"(,"message":)";
    out += nlohmann::json(reply.error->message).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (reply.error->data) {
      out += R"(,"data":)";
      out += dump_reply_value(*reply.error->data);
    }
    out += '}';
  } else {
    out += R"(,"result":)";
    out += reply.result ? dump_reply_value(*reply.result) : std::string("null");
  }
  out += '}';
  return out;
}

std::string write_jsonrpc_responses(const std::vector<JsonRpcResponse>& replies) {
  std::string out = "[";
  for (std::size_t i = 0; i < replies.size(); ++i) {
    if (i > 0) out += ',';
    out += write_jsonrpc_response(replies[i]);
  }
  out += ']';
  return out;
}

nlohmann::json rpc_with_context(std::uint64_t slot, nlohmann::json value) {
  nlohmann::json out = nlohmann::json::object();
  out["context"] = nlohmann::json{{"slot", slot}};
  out["value"] = std::move(value);
  return out;
}

}  // namespace velta::api
