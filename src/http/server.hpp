#pragma once
// Serving a route set over HTTP/1.1 on a listening socket. Each accepted connection is served
// by its own task: keep-alive, request heads read within the header time-out, bodies read only
// for the route that takes them and only up to its limit, and the whole connection dropped
// when its life cap runs out, whatever it is doing. A connection that opens with the HTTP/2
// preface is closed: HTTP/2 is not served.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/routes.hpp"
#include "runtime/task.hpp"

namespace velta::http {

struct ServeOptions {
  std::optional<runtime::Duration> header_timeout;   // from the start of reading a head
  std::optional<runtime::Duration> connection_life;  // from the start of the connection's task
  std::string label = "http-api";                    // names the server in accept-error lines
  const char* log_target = "velta_blockchain::server_http";
};

// The full server's connection settings: 30 s header time-out, 300 s life cap.
ServeOptions full_server_options(std::string label);

// Accepts on `listener_fd` (a listening TCP socket, adopted and closed at the end) for ever:
// an accept error logs "[{label}] HTTP accept error: {}; backing off 50ms" at warn level and
// pauses 50 ms. Every accepted stream gets TCP no-delay. Ends only when cancelled.
runtime::Task<void> serve_listener(int listener_fd, std::shared_ptr<const RouteSet> routes, ServeOptions options);

// Accepts on `listener_fd` until `stop` completes, then stops accepting, lets the requests in
// progress finish, closes idle connections and returns once every connection has ended. An
// accept error logs at error level and ends serving the same way.
runtime::Task<void> serve_until(int listener_fd, std::shared_ptr<const RouteSet> routes, ServeOptions options,
                                std::function<runtime::Task<void>()> stop);

// serve_listener until `stop` completes (accept errors back off), then as serve_until, except
// that connections still open after `drain_limit` are cancelled and waited for.
runtime::Task<void> serve_listener_until(int listener_fd, std::shared_ptr<const RouteSet> routes, ServeOptions options,
                                         std::function<runtime::Task<void>()> stop, runtime::Duration drain_limit);

}  // namespace velta::http
