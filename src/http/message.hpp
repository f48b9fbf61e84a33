#pragma once
// Requests, replies and refusals of the route layer. Header names are kept in lower case;
// bodies are plain bytes in a string.

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/task.hpp"

namespace velta::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query as sent
  std::string path;
  std::string query;     // after '?', without it
  unsigned version = 11;  // 10 or 11
  Headers headers;
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
  std::string remote_ip;  // empty when the connection has no remote address
  runtime::Clock::time_point received_at{};  // on the clock of the serving runtime
  std::string body;       // read only for routes that take a body

  // The first value of `name` (lower case).
  std::optional<std::string_view> header(std::string_view name) const;
  // Whether the request carries a body the route did not read.
  bool has_body() const { return chunked || content_length.value_or(0) > 0; }
};

struct Response {
  std::uint16_t status = 200;
  std::string content_type;  // empty: no Content-Type header
  std::string body;
  Headers headers;

  static Response json(std::string body, std::uint16_t status = 200) {
    return Response{status, "application/json", std::move(body), {}};
  }
  static Response text(std::string body, std::uint16_t status, std::string content_type = "text/plain; charset=utf-8") {
    return Response{status, std::move(content_type), std::move(body), {}};
  }
};

// Why a route refused a request. When every route refuses, the most specific refusal met is
// answered: a refusal of our own (custom) over the standard kinds, and among those the later
// stage of matching over the earlier.
enum class RejectionKind : std::uint8_t {
  not_found,
  method_not_allowed,
  bad_request,            // missing or malformed header, query or body
  length_required,        // a body route without a declared length (or chunked)
  payload_too_large,      // declared length above the route's limit
  unsupported_media_type, // a body route given another content type
  custom,
};

struct Rejection {
  RejectionKind kind = RejectionKind::not_found;
  std::string reason;  // short text of the standard reply
  std::any custom;     // the refusal of a guard (kind custom)

  static Rejection of(std::any value) { return Rejection{RejectionKind::custom, {}, std::move(value)}; }
};

// An error of the program itself, carrying the message of its reply.
struct ProgramError {
  std::string message;
};

// The standard reply of a refusal: 404 with an empty body, 405, 400, 411, 413, 415 with a short
// plain-text reason, 500 for a custom refusal nobody answered.
Response standard_rejection_reply(const Rejection& rejection);

}  // namespace velta::http
