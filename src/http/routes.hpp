#pragma once
// The route layer: a route set is an ordered list of routes; a request is offered to each in
// turn and the first whose path, method, headers, declared body length and guards accept it
// answers it. Refusals met on the way are kept and the most specific one answers a request
// that no route accepted (see RejectionKind).
//
// Paths are written "/blocks/{slot}": "{slot}" is an unsigned 64-bit decimal segment, any
// other "{name}" a text segment, everything else a literal segment. A prefix route also
// matches further segments.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"
#include "http/websocket.hpp"
#include "runtime/task.hpp"

namespace velta::http {

using PathParams = std::vector<std::string>;
using Handler = std::function<runtime::Task<Response>(const Request&, const PathParams&)>;

enum class BodyKind : std::uint8_t { none, json, bytes };

// A check of a route's guard: empty to pass, or the refusal.
using GuardCheck = std::function<std::optional<Rejection>(const Request&)>;
// before_length: right after the method, before the declared body length is looked at;
// before_body: after the length checks; after_body: after the content type and decoding.
enum class GuardStage : std::uint8_t { before_length, before_body, after_body };
struct Guard {
  GuardStage stage = GuardStage::before_body;
  GuardCheck check;
};

struct HeaderRule {
  std::string name;                  // lower case
  std::optional<std::string> equals;  // compared ignoring ASCII case; empty: presence only
};

struct PathSegment {
  // u64_plus: like u64, with an optional leading '+'.
  enum class Kind : std::uint8_t { literal, u64, u64_plus, text };
  Kind kind = Kind::literal;
  std::string text;  // the literal, or the parameter's name
};

struct Route {
  std::vector<std::string> methods;  // empty: any method
  std::vector<PathSegment> path;
  bool prefix = false;
  std::vector<HeaderRule> headers;
  BodyKind body = BodyKind::none;
  std::uint64_t body_limit = 0;
  std::vector<Guard> guards;
  Handler handler;
  // A WebSocket route: a request that passes the upgrade checks (websocket_upgrade_refusal)
  // after the route's own is switched to WebSocket and handed over instead of `handler`.
  UpgradeHandler upgrade;
};

// "/a/{slot}/b" as segments.
std::vector<PathSegment> parse_path(std::string_view pattern);
// A route of `methods` ("GET", "POST"; empty: any) on `pattern`.
Route route(std::vector<std::string> methods, std::string_view pattern, Handler handler);

// The cross-origin policy of a route set.
struct CorsPolicy {
  bool any_origin = false;
  std::vector<std::string> origins;  // when not any_origin
  std::vector<std::string> methods;
  std::vector<std::string> headers;  // lower case
  std::uint32_t max_age_seconds = 0;
};

struct RouteSet {
  std::vector<Route> routes;
  // Answers a refusal that no route got past; empty: the standard reply.
  std::function<std::optional<Response>(const Rejection&)> recover;
  std::optional<CorsPolicy> cors;
  // Name of the access log ("" for none): one info line per request.
  std::string access_log;
};

// The outcome of matching a request's head.
struct Match {
  const Route* route = nullptr;  // null: refused
  PathParams params;
  Rejection rejection;  // when refused
};
Match match_head(const RouteSet& set, const Request& request);

// The body step of a matched route: the content type and the body's decoding, then the guards
// that run after the body. Empty when the handler may run.
std::optional<Rejection> check_body(const Route& route, const Request& request);

// The reply for a request that ended in `rejection`.
Response reply_for_rejection(const RouteSet& set, const Rejection& rejection);

// The preflight reply, or a refusal, of a request carrying an Origin header; empty when the
// request goes on to the routes. `allowed_origin` receives the origin to echo in the reply.
std::optional<Response> apply_cors(const CorsPolicy& policy, const Request& request, std::string& allowed_origin);

}  // namespace velta::http
