#include "http/routes.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "util/env.hpp"

namespace velta::http {
namespace {

// Later stages of matching are more specific; a custom refusal beats every standard one.
int rejection_rank(RejectionKind kind) { return static_cast<int>(kind); }

void keep_most_specific(Rejection& best, Rejection next) {
  if (rejection_rank(next.kind) > rejection_rank(best.kind)) best = std::move(next);
}

bool path_matches(const Route& r, const std::vector<std::string_view>& segments, PathParams& params) {
  if (segments.size() < r.path.size() || (!r.prefix && segments.size() != r.path.size())) return false;
  params.clear();
  for (std::size_t i = 0; i < r.path.size(); ++i) {
    const auto& seg = r.path[i];
    switch (seg.kind) {
      case PathSegment::Kind::literal:
        if (segments[i] != seg.text) return false;
        break;
      case PathSegment::Kind::u64: {
        const auto& s = segments[i];
        if (s.empty() || s.front() == '+' || !util::parse_unsigned<std::uint64_t>(s)) return false;
        params.emplace_back(s);
        break;
      }
      case PathSegment::Kind::u64_plus: {
        const auto& s = segments[i];
        if (!util::parse_unsigned<std::uint64_t>(s)) return false;
        params.emplace_back(s);
        break;
      }
      case PathSegment::Kind::text:
        if (segments[i].empty()) return false;
        params.emplace_back(segments[i]);
        break;
    }
  }
  return true;
}

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash);
  }
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view item, bool ignore_case) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& s) {
    return ignore_case ? util::equals_ignore_ascii_case(s, item) : s == item;
  });
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += ", ";
    out += i;
  }
  return out;
}

Response cors_forbidden(std::string_view why) {
  return Response::text(std::string("CORS request forbidden: ") + std::string(why), 403);
}

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return std::string_view(v);
  }
  return std::nullopt;
}

Response standard_rejection_reply(const Rejection& r) {
  switch (r.kind) {
    case RejectionKind::not_found:
      return Response{404, {}, {}, {}};
    case RejectionKind::method_not_allowed:
      return Response::text("HTTP method not allowed", 405);
    case RejectionKind::bad_request:
      return Response::text(r.reason.empty() ? std::string("Bad Request") : r.reason, 400);
    case RejectionKind::length_required:
      return Response::text("A content-length header is required", 411);
    case RejectionKind::payload_too_large:
      return Response::text("The request payload is too large", 413);
    case RejectionKind::unsupported_media_type:
      return Response::text("The request's content-type is not supported", 415);
    case RejectionKind::custom:
      break;
  }
  return Response::text("Unhandled rejection", 500);
}

std::vector<PathSegment> parse_path(std::string_view pattern) {
  std::vector<PathSegment> out;
  for (std::string_view s : split_path(pattern)) {
    if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
      const std::string name(s.substr(1, s.size() - 2));
      out.push_back({name == "slot" ? PathSegment::Kind::u64 : PathSegment::Kind::text, name});
    } else {
      out.push_back({PathSegment::Kind::literal, std::string(s)});
    }
  }
  return out;
}

Route route(std::vector<std::string> methods, std::string_view pattern, Handler handler) {
  Route r;
  r.methods = std::move(methods);
  r.path = parse_path(pattern);
  r.handler = std::move(handler);
  return r;
}

Match match_head(const RouteSet& set, const Request& request) {
  const auto segments = split_path(request.path);
  Match out;
  out.rejection = Rejection{RejectionKind::not_found, {}, {}};
  PathParams params;
  for (const Route& r : set.routes) {
    if (!path_matches(r, segments, params)) continue;
    if (!r.methods.empty() && !contains(r.methods, request.method, false)) {
      keep_most_specific(out.rejection, {RejectionKind::method_not_allowed, {}, {}});
      continue;
    }
    std::optional<Rejection> early;
    for (const Guard& g : r.guards) {
      if (g.stage == GuardStage::before_length && (early = g.check(request))) break;
    }
    if (early) {
      keep_most_specific(out.rejection, std::move(*early));
      continue;
    }
    const auto missing = std::find_if(r.headers.begin(), r.headers.end(), [&](const HeaderRule& rule) {
      auto value = request.header(rule.name);
      return !value || (rule.equals && !util::equals_ignore_ascii_case(*value, *rule.equals));
    });
    if (missing != r.headers.end()) {
      keep_most_specific(out.rejection,
                         {RejectionKind::bad_request, "Missing request header \"" + missing->name + "\"", {}});
      continue;
    }
    if (r.upgrade) {
      if (auto refused = websocket_upgrade_refusal(request)) {
        keep_most_specific(out.rejection, std::move(*refused));
        continue;
      }
    }
    if (r.body != BodyKind::none) {
      if (request.chunked || !request.content_length) {
        keep_most_specific(out.rejection, {RejectionKind::length_required, {}, {}});
        continue;
      }
      if (*request.content_length > r.body_limit) {
        keep_most_specific(out.rejection, {RejectionKind::payload_too_large, {}, {}});
        continue;
      }
    }
    std::optional<Rejection> refused;
    for (const Guard& g : r.guards) {
      if (g.stage == GuardStage::before_body && (refused = g.check(request))) break;
    }
    if (refused) {
      keep_most_specific(out.rejection, std::move(*refused));
      continue;
    }
    out.route = &r;
    out.params = std::move(params);
    return out;
  }
  return out;
}

std::optional<Rejection> check_body(const Route& r, const Request& request) {
  if (r.body == BodyKind::json) {
    if (auto type = request.header("content-type")) {
      const auto base = util::trim_ascii(type->substr(0, type->find(';')));
      if (!util::equals_ignore_ascii_case(base, "application/json")) {
        return Rejection{RejectionKind::unsupported_media_type, {}, {}};
      }
    }
    if (!nlohmann::json::accept(request.body)) {
      return Rejection{RejectionKind::bad_request, "Request body deserialize error: invalid JSON", {}};
    }
  }
  for (const Guard& g : r.guards) {
    if (g.stage != GuardStage::after_body) continue;
    if (auto refused = g.check(request)) return refused;
  }
  return std::nullopt;
}

Response reply_for_rejection(const RouteSet& set, const Rejection& rejection) {
  if (set.recover) {
    if (auto reply = set.recover(rejection)) return std::move(*reply);
  }
  return standard_rejection_reply(rejection);
}

std::optional<Response> apply_cors(const CorsPolicy& policy, const Request& request, std::string& allowed_origin) {
  auto origin = request.header("origin");
  if (!origin) return std::nullopt;
  const bool origin_ok = policy.any_origin || contains(policy.origins, *origin, false);
  const auto wanted_method = request.header("access-control-request-method");
  if (request.method == "OPTIONS" && wanted_method) {
    if (!origin_ok) return cors_forbidden("origin not allowed");
    if (!contains(policy.methods, *wanted_method, false)) return cors_forbidden("request-method not allowed");
    if (auto wanted_headers = request.header("access-control-request-headers")) {
      std::string_view rest = *wanted_headers;
      while (!rest.empty()) {
        const auto comma = rest.find(',');
        const auto name = util::trim_ascii(rest.substr(0, comma));
        if (!name.empty() && !contains(policy.headers, name, true)) return cors_forbidden("header not allowed");
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    Response preflight{200, {}, {}, {}};
    preflight.headers = {{"access-control-allow-origin", std::string(*origin)},
                         {"access-control-allow-methods", joined(policy.methods)},
                         {"access-control-allow-headers", joined(policy.headers)},
                         {"access-control-max-age", std::to_string(policy.max_age_seconds)}};
    return preflight;
  }
  if (!origin_ok) return cors_forbidden("origin not allowed");
  allowed_origin = std::string(*origin);
  return std::nullopt;
}

}  // namespace velta::http
