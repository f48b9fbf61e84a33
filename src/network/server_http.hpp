#pragma once
// The full HTTP server: the node's route tree served on the HTTP port from a thread of its own
// ("http-srv-{port}") with a runtime of four workers ("http-wrk-{port}"; thread names keep 15
// bytes, so the longer names would lose a digit of the port). It never stops on its own; a
// failure of its runtime or listener ends only its thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "http/routes.hpp"
#include "http/server.hpp"
#include "network/high_performance_http.hpp"
#include "runtime/task.hpp"
#include "runtime/thread.hpp"
#include "util/result.hpp"

namespace velta::runtime {
class TaskGroup;
}

namespace velta::network {

inline constexpr const char* kServerHttpLogTarget = "velta_blockchain::server_http";

// Builds the route set on the server's runtime; tasks the tree needs for its life (the limiter
// purges) go into `background`.
using RouteTreeFactory = std::function<runtime::Task<http::RouteSet>(runtime::TaskGroup& background)>;

// How long a stopping server lets the requests in progress finish before it cancels them.
inline constexpr auto kHttpDrainLimit = std::chrono::seconds(10);

// The running server thread. Dropping the handle stops the server and joins the thread;
// detach() lets it serve until the process ends.
class HttpServerThread {
 public:
  HttpServerThread(std::stop_source stop, runtime::NativeThread thread)
      : stop_(std::move(stop)), thread_(std::move(thread)) {}
  HttpServerThread(const HttpServerThread&) = delete;
  HttpServerThread& operator=(const HttpServerThread&) = delete;
  ~HttpServerThread();

  // Stops accepting, lets the requests in progress finish (at most kHttpDrainLimit, then they
  // are cancelled), closes idle connections and joins the thread. Blocks the caller.
  void stop();
  void detach();

 private:
  std::stop_source stop_;
  runtime::NativeThread thread_;
};

// Binds the listener (address reuse, backlog 128), starts the server thread and pauses 100 ms.
// Errors: "failed to bind HTTP socket at {}: {}", "failed to set non-blocking on HTTP socket
// at {}: {}". A thread that cannot start ends the process (context "HTTP Server").
runtime::Task<Result<std::unique_ptr<HttpServerThread>>> start_http_listener(
    BindAddress address, RouteTreeFactory routes, http::ServeOptions options = http::full_server_options("http-api"));

// Body of the server thread: the runtime, the route tree, then http::serve_listener_until a
// stop is requested on `stop`.
void start_http_runtime(int listener_fd, BindAddress address, RouteTreeFactory routes, http::ServeOptions options,
                        std::stop_token stop);

// FULL_HTTP_BIND_RETRIES (default 10, 0 counts as 1) and FULL_HTTP_BIND_RETRY_MS (default 750).
HttpBindRetries full_http_bind_retries_from_env();

}  // namespace velta::network
