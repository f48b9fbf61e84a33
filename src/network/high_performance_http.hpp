#pragma once
// The early HTTP server: answers /health and /metrics on the node's HTTP port while the node
// starts, until start-up sends its stop message (or drops the sender). It binds its own
// listener (address and port reuse, 1 MiB buffers, backlog 4096) with HTTP_BIND_RETRIES
// attempts HTTP_BIND_RETRY_MS apart, and serves HTTP/1.1 without a header time-out.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/routes.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"

namespace velta::network {

inline constexpr const char* kEarlyHttpLogTarget = "velta_blockchain::high_performance_http";

// The stop message of the early server; it carries nothing.
struct EarlyStop {};
using EarlyStopReceiver = runtime::BroadcastReceiver<EarlyStop>;

struct HttpBindRetries {
  std::uint32_t attempts = 5;    // HTTP_BIND_RETRIES; 0 counts as 1
  std::uint64_t pause_ms = 250;  // HTTP_BIND_RETRY_MS
  static HttpBindRetries from_env();
};

// An IPv4 or IPv6 address text and a port, written "ip:port" ("[ip]:port" for IPv6).
struct BindAddress {
  std::string ip = "0.0.0.0";
  std::uint16_t port = 0;
  std::string to_string() const;
};

// Success after a graceful shutdown, or the last bind error after every attempt failed.
runtime::Task<Status> run_stoppable_http_server(BindAddress address, std::shared_ptr<const http::RouteSet> routes,
                                                EarlyStopReceiver stop);

// The task start-up spawns: run_stoppable_http_server, its error logged as "Early HTTP server
// failed to start on {}: {}".
runtime::Task<void> early_http_server_task(BindAddress address, std::shared_ptr<const http::RouteSet> routes,
                                           EarlyStopReceiver stop);

// The rejection mapping of the early routes: 404 {"error":"Not Found"}, the program's own error
// 400 with its message, anything else 500 {"error":"Internal Server Error"}.
http::Response handle_rejection(const http::Rejection& rejection);
// The cross-origin policy of the HTTP API, built once at start-up (CORS_PUBLIC_ALLOW_ANY, CORS_ALLOW_ANY,
// CORS_PUBLIC_ORIGINS, CORS_ORIGINS).
http::CorsPolicy build_cors_policy();

// The early route set: /health, /metrics, then `more`, the rejection mapping and the public
// CORS policy. /health answers with `health`; without one it answers {"status":"ok"}.
http::RouteSet early_http_routes(http::Handler health = {}, std::vector<http::Route> more = {});

}  // namespace velta::network
