#pragma once
// Serving a route set over HTTP/1.1 on a listening socket. Each accepted connection is served
// by its own task: keep-alive, request heads read within the header time-out, bodies read only
// for the route that takes them, only up to its limit and within the body time-out, and the
// whole connection dropped when its life cap runs out, whatever it is doing. A connection that
// opens with the HTTP/2 preface is closed: HTTP/2 is not served. A connection beyond the
// connection caps (in all, per client address) is closed as soon as it is accepted.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "http/routes.hpp"
#include "runtime/task.hpp"

namespace velta::http {

inline constexpr std::chrono::seconds kHeaderTimeout{30};
inline constexpr std::chrono::seconds kBodyTimeout{30};
inline constexpr std::chrono::seconds kFullConnectionLife{300};
// Per client address, unless VELTA_HTTP_MAX_CONNECTIONS_PER_IP says otherwise.
inline constexpr std::size_t kDefaultConnectionsPerIp = 256;
// The share of the descriptor limit kept for the node's own files, sockets and stores.
inline constexpr std::uint64_t kDescriptorReserveMin = 512;
inline constexpr std::size_t kConnectionsFloor = 32;
inline constexpr std::size_t kConnectionsCeiling = 16'384;

// Caps on the HTTP connections served at once: in all, and per client address.
struct ConnectionCaps {
  std::size_t total = 0;
  std::size_t per_ip = 0;

  // The largest total that leaves the node its reserve of `descriptor_limit`: the limit less
  // half of it (at least kDescriptorReserveMin), within [kConnectionsFloor, kConnectionsCeiling].
  static std::size_t total_for_descriptor_limit(std::uint64_t descriptor_limit);
  // VELTA_HTTP_MAX_CONNECTIONS (at most the total the soft RLIMIT_NOFILE allows, which is also
  // the default) and VELTA_HTTP_MAX_CONNECTIONS_PER_IP (default kDefaultConnectionsPerIp, at
  // most the total); zero or unparsable values give the defaults.
  static ConnectionCaps from_env();
};

// The connections being served under one set of caps, shared by every server that uses it.
class ConnectionLimiter {
 public:
  explicit ConnectionLimiter(ConnectionCaps caps) : caps_(caps) {}
  ConnectionLimiter(const ConnectionLimiter&) = delete;
  ConnectionLimiter& operator=(const ConnectionLimiter&) = delete;

  // Counts a connection from `ip`, or refuses it when either cap is reached.
  bool try_enter(const std::string& ip);
  void leave(const std::string& ip);

  std::size_t active() const;
  const ConnectionCaps& caps() const { return caps_; }

 private:
  const ConnectionCaps caps_;
  mutable std::mutex mutex_;
  std::size_t active_ = 0;
  std::unordered_map<std::string, std::size_t> per_ip_;
};

// The process's limiter (caps from the environment at first use), shared by the early and the
// full server.
std::shared_ptr<ConnectionLimiter> process_connection_limiter();

struct ServeOptions {
  std::optional<runtime::Duration> header_timeout = kHeaderTimeout;  // from the start of reading a head
  std::optional<runtime::Duration> body_timeout = kBodyTimeout;      // from the start of reading a body
  std::optional<runtime::Duration> connection_life;  // from the start of the connection's task
  std::shared_ptr<ConnectionLimiter> limiter;         // null: the process's limiter
  std::string label = "http-api";                    // names the server in accept-error lines
  const char* log_target = "velta_blockchain::server_http";
};

// The full server's connection settings: 30 s header and body time-outs, 300 s life cap.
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
