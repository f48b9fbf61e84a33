#pragma once
// Small readers of `params` shared by the native read methods.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "api/jsonrpc/jsonrpc_envelope.hpp"
#include "util/result.hpp"

namespace velta::api::rpc_params {

inline Unexpected<JsonRpcError> fail(std::int64_t code, std::string message) {
  return Err(JsonRpcError{code, std::move(message), std::nullopt});
}

// Element 0 of an array `params` when it is a string.
inline std::optional<std::string> first_string(const nlohmann::json& params) {
  if (!params.is_array() || params.empty() || !params[0].is_string()) return std::nullopt;
  return params[0].get<std::string>();
}

// A JSON integer with no sign, fraction or exponent that fits 64 bits.
inline std::optional<std::uint64_t> plain_u64(const nlohmann::json& value) {
  if (!value.is_number_unsigned()) return std::nullopt;
  return value.get<std::uint64_t>();
}

// Element 0 of an array `params` as plain_u64.
inline std::optional<std::uint64_t> first_u64(const nlohmann::json& params) {
  if (!params.is_array() || params.empty()) return std::nullopt;
  return plain_u64(params[0]);
}

}  // namespace velta::api::rpc_params
