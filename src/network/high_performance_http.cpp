#include "network/high_performance_http.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include <boost/asio/ip/address.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "http/server.hpp"
#include "metrics/metrics_endpoint.hpp"
#include "network/socket_bind.hpp"
#include "runtime/timer.hpp"
#include "util/env.hpp"
#include "util/log.hpp"

namespace velta::network {
namespace {

constexpr const char* kEarly = kEarlyHttpLogTarget;
constexpr int kEarlyBacklog = 4096;
constexpr int kEarlySocketBuffer = 1 << 20;

// A non-blocking listener with address and port reuse, its buffers set (failures ignored).
Result<SocketFd> bind_early_listener(const BindAddress& address) {
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(address.ip, ec);
  if (ec) return Err(fmt::format("invalid IP address syntax: {}", address.ip));
  sockaddr_storage storage{};
  socklen_t len = 0;
  if (ip.is_v4()) {
    auto& a = reinterpret_cast<sockaddr_in&>(storage);
    a.sin_family = AF_INET;
    a.sin_port = htons(address.port);
    const auto bytes = ip.to_v4().to_bytes();
    std::memcpy(&a.sin_addr, bytes.data(), bytes.size());
    len = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in6&>(storage);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(address.port);
    const auto bytes = ip.to_v6().to_bytes();
    std::memcpy(&a.sin6_addr, bytes.data(), bytes.size());
    a.sin6_scope_id = ip.to_v6().scope_id();
    len = sizeof a;
  }
  SocketFd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Err(os_error_display(errno));
  const int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
    return Err(os_error_display(errno));
  }
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &kEarlySocketBuffer, sizeof kEarlySocketBuffer);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &kEarlySocketBuffer, sizeof kEarlySocketBuffer);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&storage), len) != 0 ||
      ::listen(fd.get(), kEarlyBacklog) != 0) {
    return Err(os_error_display(errno));
  }
  return fd;
}

std::vector<std::string> comma_list(const std::string& text) {
  std::vector<std::string> out;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const auto item = util::trim_ascii(rest.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

HttpBindRetries HttpBindRetries::from_env() {
  HttpBindRetries r;
  r.attempts = std::max<std::uint32_t>(1, util::env_unsigned<std::uint32_t>("HTTP_BIND_RETRIES", 5));
  r.pause_ms = util::env_unsigned<std::uint64_t>("HTTP_BIND_RETRY_MS", 250);
  return r;
}

std::string BindAddress::to_string() const {
  return ip.find(':') != std::string::npos ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
}

runtime::Task<Status> run_stoppable_http_server(BindAddress address, std::shared_ptr<const http::RouteSet> routes,
                                                EarlyStopReceiver stop) {
  const std::string where = address.to_string();
  VLOG_INFO(kEarly, "🏁 Starting Stoppable HTTP Server at {}", where);
  const HttpBindRetries retries = HttpBindRetries::from_env();
  for (std::uint32_t attempt = 1;; ++attempt) {
    auto attempt_stop = std::make_shared<EarlyStopReceiver>(stop.resubscribe());
    auto listener = bind_early_listener(address);
    if (!listener) {
      attempt_stop.reset();
      VLOG_WARN(kEarly, "⚠️ Failed to bind Stoppable HTTP server on {} (attempt {}/{}): {}", where, attempt,
                retries.attempts, listener.error());
      if (attempt >= retries.attempts) {
        VLOG_ERROR(kEarly, "❌ Exhausted HTTP bind retries for {} after {} attempts", where, retries.attempts);
        co_return Err(std::move(listener.error()));
      }
      co_await runtime::sleep(std::chrono::milliseconds(retries.pause_ms));
      continue;
    }
    VLOG_INFO(kEarly, "✅ Stoppable HTTP server listener ready on {} (attempt {}/{})", where, attempt, retries.attempts);
    VLOG_INFO(kEarly, "🚦 Awaiting shutdown signal for {}", where);
    http::ServeOptions options;
    options.label = "early-http";
    options.log_target = kEarly;
    auto wait_for_stop = [attempt_stop]() -> runtime::Task<void> { (void)co_await attempt_stop->recv(); };
    co_await http::serve_until(listener->release(), routes, options, wait_for_stop);
    VLOG_INFO(kEarly, "🛑 Stoppable HTTP server on {} shut down cleanly", where);
    co_return Status{};
  }
}

runtime::Task<void> early_http_server_task(BindAddress address, std::shared_ptr<const http::RouteSet> routes,
                                           EarlyStopReceiver stop) {
  const std::string where = address.to_string();
  auto served = co_await run_stoppable_http_server(std::move(address), std::move(routes), std::move(stop));
  if (!served) VLOG_ERROR("velta_blockchain", "Early HTTP server failed to start on {}: {}", where, served.error());
}

http::Response handle_rejection(const http::Rejection& rejection) {
  if (rejection.kind == http::RejectionKind::not_found) {
    return http::Response::json(R"({"error":"Not Found"})", 404);
  }
  if (const auto* own = std::any_cast<http::ProgramError>(&rejection.custom)) {
    return http::Response::json(nlohmann::json{{"error", own->message}}.dump(), 400);
  }
  return http::Response::json(R"({"error":"Internal Server Error"})", 500);
}

http::CorsPolicy build_cors_policy() {
  http::CorsPolicy p;
  p.methods = {"GET", "POST", "OPTIONS"};
  p.headers = {"content-type", "accept", "origin", "x-requested-with", "authorization"};
  p.max_age_seconds = 3600;
  auto allow_any = util::env_text("CORS_PUBLIC_ALLOW_ANY");
  if (!allow_any) allow_any = util::env_text("CORS_ALLOW_ANY");
  p.any_origin = !allow_any || util::equals_ignore_ascii_case(*allow_any, "true");
  if (!p.any_origin) {
    auto origins = util::env_text("CORS_PUBLIC_ORIGINS");
    if (!origins) origins = util::env_text("CORS_ORIGINS");
    p.origins = origins ? comma_list(*origins)
                        : std::vector<std::string>{"http://localhost:3000", "http://127.0.0.1:3000"};
  }
  return p;
}

http::RouteSet early_http_routes(http::Handler health, std::vector<http::Route> more) {
  http::RouteSet set;
  if (!health) {
    health = [](const http::Request&, const http::PathParams&) -> runtime::Task<http::Response> {
      co_return http::Response::json(R"({"status":"ok"})");
    };
  }
  set.routes.push_back(http::route({"GET"}, "/health", std::move(health)));
  set.routes.push_back(metrics::metrics_route());
  for (auto& route : more) set.routes.push_back(std::move(route));
  set.recover = [](const http::Rejection& r) -> std::optional<http::Response> { return handle_rejection(r); };
  set.cors = build_cors_policy();
  return set;
}

}  // namespace velta::network
