#pragma once
// The token operation builder: from one token operation and its payer, an unsigned TokenOp
// transaction with its final fee, its hash and the exact bytes the payer signs. It signs
// nothing, submits nothing and reads no node state.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "json/error.hpp"

namespace velta::api {

// The body of POST /token/build.
struct TokenBuildBody {
  std::string op;
  std::string payer;
  std::optional<std::uint64_t> fee;
  std::optional<std::string> recent_blockhash_hex;
  std::optional<std::uint64_t> last_valid_slot;
  // Any JSON value (null included); never empty once read.
  std::shared_ptr<const nlohmann::json> params;
};

// The whole text as one TokenBuildBody (object or six-element array form); the error names
// the fault with its line and column.
velta::json::JResult<TokenBuildBody> read_token_build_body(std::string_view text);

// Fee floors in tessel.
inline constexpr std::uint64_t kTokenCreateFeeFloor = 10'000'000'100;
inline constexpr std::uint64_t kTokenOpFeeFloor = 100;

// The builder's reply and its status (200, 400 or 500), the transaction stamped with
// `timestamp_ms`.
std::pair<nlohmann::json, std::uint16_t> build_token_operation(TokenBuildBody body, std::uint64_t timestamp_ms);
// The same stamped with token_build_timestamp_ms().
std::pair<nlohmann::json, std::uint16_t> build_token_operation(TokenBuildBody body);

// Wall-clock milliseconds, raised past the last value handed out so that two builds of one
// body never share a timestamp (and so a hash).
std::uint64_t token_build_timestamp_ms();

}  // namespace velta::api
