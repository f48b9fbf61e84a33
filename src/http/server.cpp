#include "http/server.hpp"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <list>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "http/websocket_upgrade.hpp"
#include "runtime/task_group.hpp"
#include "runtime/timer.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "util/throttle.hpp"

namespace velta::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr auto kAcceptBackoff = std::chrono::milliseconds(50);
constexpr std::size_t kUnboundedConnections = std::numeric_limits<std::size_t>::max() / 2;

// Connections of one listener: whether serving is stopping, and how to wake the idle ones.
struct ServeConnections {
  std::mutex mutex;
  bool stopping = false;
  std::uint64_t next_id = 0;
  std::list<std::pair<std::uint64_t, std::function<void()>>> idle;  // cancels an idle read

  // Registers a canceller for an idle wait; returns its id, or nothing when already stopping.
  std::optional<std::uint64_t> enter_idle(std::function<void()> cancel) {
    std::lock_guard lock(mutex);
    if (stopping) return std::nullopt;
    idle.emplace_back(++next_id, std::move(cancel));
    return next_id;
  }
  void leave_idle(std::uint64_t id) {
    std::lock_guard lock(mutex);
    idle.remove_if([id](const auto& e) { return e.first == id; });
  }
  bool is_stopping() {
    std::lock_guard lock(mutex);
    return stopping;
  }
  void stop() {
    std::list<std::pair<std::uint64_t, std::function<void()>>> wake;
    {
      std::lock_guard lock(mutex);
      stopping = true;
      wake.swap(idle);
    }
    for (auto& [id, cancel] : wake) cancel();
  }
};

Request request_from_head(const bhttp::request_parser<bhttp::string_body>& parser, const std::string& remote,
                          runtime::Clock::time_point now) {
  const auto& head = parser.get();
  Request r;
  r.method = std::string(head.method_string());
  r.target = std::string(head.target());
  const auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  r.version = head.version();
  for (const auto& field : head) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers.emplace_back(std::move(name), std::string(field.value()));
  }
  r.chunked = parser.chunked();
  if (auto length = parser.content_length()) r.content_length = *length;
  r.remote_ip = remote;
  r.received_at = now;
  return r;
}

bhttp::response<bhttp::string_body> to_beast(Response reply, unsigned version, bool keep_alive,
                                              const std::string& cors_origin) {
  bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(reply.status), version};
  if (!reply.content_type.empty()) out.set(bhttp::field::content_type, reply.content_type);
  for (auto& [k, v] : reply.headers) out.set(k, v);
  if (!cors_origin.empty()) out.set(bhttp::field::access_control_allow_origin, cors_origin);
  out.body() = std::move(reply.body);
  out.keep_alive(keep_alive);
  out.prepare_payload();
  return out;
}

void write_access_log(const RouteSet& routes, const Request& req, std::uint16_t status, runtime::Duration elapsed) {
  if (routes.access_log.empty()) return;
  VLOG_INFO(routes.access_log, "{} \"{} {} HTTP/{}.{}\" {} \"{}\" \"{}\" {:.3f}ms",
            req.remote_ip.empty() ? std::string("-") : req.remote_ip, req.method, req.path, req.version / 10,
            req.version % 10, status, req.header("referer").value_or("-"), req.header("user-agent").value_or("-"),
            std::chrono::duration<double, std::milli>(elapsed).count());
}

// The handler's reply; a handler that fails answers 500.
runtime::Task<Response> run_handler(const Route& route, const Request& req, const PathParams& params) {
  try {
    co_return co_await route.handler(req, params);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
  } catch (const std::exception&) {
  }
  co_return Response::json(R"({"error":"Internal Server Error"})", 500);
}

// The earlier of `deadline` and `timeout` from now; nothing when both are absent.
std::optional<runtime::Clock::time_point> earliest(runtime::Clock::time_point now,
                                                   std::optional<runtime::Clock::time_point> deadline,
                                                   std::optional<runtime::Duration> timeout) {
  if (!timeout) return deadline;
  const auto until = now + *timeout;
  return deadline && *deadline < until ? deadline : until;
}

// Sets the stream's own (steady-clock) timer to a time on the runtime's clock, or to never.
void expire_stream_at(beast::tcp_stream& stream, runtime::Clock::time_point now,
                      std::optional<runtime::Clock::time_point> until) {
  if (!until) {
    stream.expires_never();
    return;
  }
  const auto left = *until > now ? *until - now : runtime::Duration::zero();
  stream.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(left));
}

// The reply to one request whose head has been read; reads the body of a matched body route
// within `body_timeout` (and the life cap).
runtime::Task<Response> answer(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                               bhttp::request_parser<bhttp::string_body>& parser, const RouteSet& routes,
                               Request& req, bool& body_read, std::string& cors_origin,
                               std::optional<runtime::Clock::time_point> deadline,
                               std::optional<runtime::Duration> body_timeout, const Route*& upgrade) {
  if (routes.cors) {
    if (auto early = apply_cors(*routes.cors, req, cors_origin)) co_return std::move(*early);
  }
  Match m = match_head(routes, req);
  if (!m.route) co_return reply_for_rejection(routes, m.rejection);
  if (m.route->upgrade) {
    upgrade = m.route;
    co_return Response{101, {}, {}, {}};
  }
  const auto executor = co_await asio::this_coro::executor;
  if (m.route->body != BodyKind::none) {
    parser.body_limit(m.route->body_limit);
    const auto started = runtime::now(executor);
    expire_stream_at(stream, started, earliest(started, deadline, body_timeout));
    co_await bhttp::async_read(stream, buffer, parser, asio::use_awaitable);
    expire_stream_at(stream, runtime::now(executor), deadline);
    req.body = std::move(parser.get().body());
    body_read = true;
  }
  if (auto refused = check_body(*m.route, req)) co_return reply_for_rejection(routes, *refused);
  if (!deadline) co_return co_await run_handler(*m.route, req, m.params);
  const auto now = runtime::now(executor);
  const auto left = *deadline > now ? *deadline - now : runtime::Duration::zero();
  auto handled = co_await runtime::with_timeout(run_handler(*m.route, req, m.params), left);
  if (!handled) runtime::throw_cancelled();
  co_return std::move(*handled);
}

// A connection's place under the caps, given back when the connection ends.
class ConnectionSlot {
 public:
  ConnectionSlot(std::shared_ptr<ConnectionLimiter> limiter, std::string ip)
      : limiter_(std::move(limiter)), ip_(std::move(ip)) {}
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot() { limiter_->leave(ip_); }

 private:
  std::shared_ptr<ConnectionLimiter> limiter_;
  std::string ip_;
};

// `slot` is held by the task's frame until the connection ends.
runtime::Task<void> serve_connection(tcp::socket socket, std::string remote_ip,
                                     [[maybe_unused]] std::shared_ptr<ConnectionSlot> slot,
                                     std::shared_ptr<const RouteSet> routes, ServeOptions options,
                                     std::shared_ptr<ServeConnections> connections) {
  const auto executor = co_await asio::this_coro::executor;
  const auto started = runtime::now(executor);
  std::optional<runtime::Clock::time_point> deadline;
  if (options.connection_life) deadline = started + *options.connection_life;
  boost::system::error_code ec;
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  auto alive = std::make_shared<std::atomic<bool>>(true);
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);  // bodies are read only after a route fixed the limit
    const auto head_started = runtime::now(executor);
    expire_stream_at(stream, head_started, earliest(head_started, deadline, options.header_timeout));
    auto cancel_idle = [executor, alive, &stream] {
      asio::post(executor, [alive, &stream] {
        if (alive->load()) stream.socket().cancel();
      });
    };
    auto idle = connections ? connections->enter_idle(cancel_idle) : std::optional<std::uint64_t>(0);
    if (!idle) break;
    bool head_ok = true;
    try {
      co_await bhttp::async_read_header(stream, buffer, parser, asio::use_awaitable);
    } catch (const boost::system::system_error&) {
      head_ok = false;
    }
    if (connections) connections->leave_idle(*idle);
    if (!head_ok) break;
    const auto& head = parser.get();
    if (head.method_string() == "PRI" && head.target() == "*") break;  // HTTP/2 preface

    Request req = request_from_head(parser, remote_ip, runtime::now(executor));
    expire_stream_at(stream, req.received_at, deadline);
    bool body_read = false;
    std::string cors_origin;
    Response reply;
    const Route* upgrade = nullptr;
    try {
      reply = co_await answer(stream, buffer, parser, *routes, req, body_read, cors_origin, deadline,
                              options.body_timeout, upgrade);
    } catch (const boost::system::system_error&) {
      break;  // body read failed or timed out, or the life cap ran out
    }
    if (upgrade != nullptr) {
      // The connection now belongs to the WebSocket route: no time-out and no life cap.
      write_access_log(*routes, req, 101, runtime::now(executor) - req.received_at);
      stream.expires_never();
      alive->store(false);
      auto ws = co_await detail::accept_websocket(stream.release_socket(), req);
      if (ws) co_await upgrade->upgrade(std::move(ws), req);
      co_return;
    }
    write_access_log(*routes, req, reply.status, runtime::now(executor) - req.received_at);
    const bool stopping = connections && connections->is_stopping();
    const bool keep_alive = parser.keep_alive() && (body_read || !req.has_body()) && !stopping;
    auto out = to_beast(std::move(reply), req.version, keep_alive, cors_origin);
    try {
      co_await bhttp::async_write(stream, out, asio::use_awaitable);
    } catch (const boost::system::system_error&) {
      break;
    }
    if (!keep_alive) break;
  }
  alive->store(false);
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.close();
}

tcp::acceptor adopt_listener(const asio::any_io_executor& executor, int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return tcp::acceptor(executor, addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd);
}

runtime::Task<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<const RouteSet> routes,
                                const ServeOptions& options, runtime::TaskGroup& group,
                                std::shared_ptr<ServeConnections> connections, bool backoff) {
  ConnectionLimiter& limiter = *options.limiter;
  for (;;) {
    tcp::socket socket(acceptor.get_executor());
    boost::system::error_code ec;
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) runtime::throw_cancelled();
    if (ec) {
      if (!backoff) {
        VLOG_ERROR(options.log_target, "HTTP accept error: {}", ec.message());
        co_return;
      }
      VLOG_WARN(options.log_target, "[{}] HTTP accept error: {}; backing off 50ms", options.label, ec.message());
      co_await runtime::sleep(kAcceptBackoff);
      continue;
    }
    const auto remote = socket.remote_endpoint(ec);
    std::string remote_ip = ec ? std::string() : remote.address().to_string();
    if (!limiter.try_enter(remote_ip)) {
      VLOG_THROTTLED_SUFFIX(util::log::Level::warn, options.log_target, "http_connection_cap", std::chrono::seconds(10),
                            "[throttled] [{}] HTTP connection from {} refused: {} connections open (caps {} in all, {} "
                            "per address){}",
                            options.label, remote_ip.empty() ? std::string("-") : remote_ip, limiter.active(),
                            limiter.caps().total, limiter.caps().per_ip);
      socket.close(ec);
      continue;
    }
    auto slot = std::make_shared<ConnectionSlot>(options.limiter, remote_ip);
    socket.set_option(tcp::no_delay(true), ec);
    group.try_spawn(serve_connection(std::move(socket), std::move(remote_ip), std::move(slot), routes, options,
                                     connections));
  }
}

}  // namespace

std::size_t ConnectionCaps::total_for_descriptor_limit(std::uint64_t descriptor_limit) {
  const std::uint64_t reserve = std::max(descriptor_limit / 2, kDescriptorReserveMin);
  const std::uint64_t left = descriptor_limit > reserve ? descriptor_limit - reserve : 0;
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(left, kConnectionsFloor, kConnectionsCeiling));
}

ConnectionCaps ConnectionCaps::from_env() {
  rlimit limit{};
  const std::uint64_t descriptors =
      ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 1'048'576;
  ConnectionCaps caps;
  caps.total = total_for_descriptor_limit(descriptors);
  if (const auto wanted = util::env_unsigned<std::size_t>("VELTA_HTTP_MAX_CONNECTIONS", 0, util::Trim::yes)) {
    caps.total = std::min(caps.total, wanted);
  }
  caps.per_ip = util::env_unsigned<std::size_t>("VELTA_HTTP_MAX_CONNECTIONS_PER_IP", 0, util::Trim::yes);
  if (caps.per_ip == 0) caps.per_ip = kDefaultConnectionsPerIp;
  caps.per_ip = std::min(caps.per_ip, caps.total);
  return caps;
}

bool ConnectionLimiter::try_enter(const std::string& ip) {
  std::lock_guard lock(mutex_);
  if (active_ >= caps_.total) return false;
  auto it = per_ip_.find(ip);
  if (it == per_ip_.end()) {
    if (caps_.per_ip == 0) return false;
    per_ip_.emplace(ip, 1);
  } else {
    if (it->second >= caps_.per_ip) return false;
    ++it->second;
  }
  ++active_;
  return true;
}

void ConnectionLimiter::leave(const std::string& ip) {
  std::lock_guard lock(mutex_);
  auto it = per_ip_.find(ip);
  if (it == per_ip_.end()) return;
  --active_;
  if (--it->second == 0) per_ip_.erase(it);
}

std::size_t ConnectionLimiter::active() const {
  std::lock_guard lock(mutex_);
  return active_;
}

std::shared_ptr<ConnectionLimiter> process_connection_limiter() {
  static const auto limiter = std::make_shared<ConnectionLimiter>(ConnectionCaps::from_env());
  return limiter;
}

ServeOptions full_server_options(std::string label) {
  ServeOptions o;
  o.connection_life = kFullConnectionLife;
  o.label = std::move(label);
  return o;
}

runtime::Task<void> serve_listener(int listener_fd, std::shared_ptr<const RouteSet> routes, ServeOptions options) {
  if (!options.limiter) options.limiter = process_connection_limiter();
  const auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor = adopt_listener(executor, listener_fd);
  runtime::TaskGroup group(executor, kUnboundedConnections);
  co_await accept_loop(acceptor, std::move(routes), options, group, nullptr, true);
}

namespace {

// Accepts until `stop` completes (or, without `backoff`, an accept error), then stops
// accepting, lets the requests in progress finish, closes idle connections and waits for
// every connection; those still open after `drain_limit` are cancelled and joined.
runtime::Task<void> serve_then_drain(int listener_fd, std::shared_ptr<const RouteSet> routes, ServeOptions options,
                                     std::function<runtime::Task<void>()> stop, bool backoff,
                                     std::optional<runtime::Duration> drain_limit) {
  using namespace asio::experimental::awaitable_operators;
  if (!options.limiter) options.limiter = process_connection_limiter();
  const auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor = adopt_listener(executor, listener_fd);
  runtime::TaskGroup group(executor, kUnboundedConnections);
  auto connections = std::make_shared<ServeConnections>();
  co_await (accept_loop(acceptor, routes, options, group, connections, backoff) || stop());
  boost::system::error_code ec;
  acceptor.close(ec);
  connections->stop();
  const auto deadline = drain_limit ? runtime::now(executor) + *drain_limit : runtime::Clock::time_point::max();
  while (group.size() > 0 && runtime::now(executor) < deadline) {
    co_await runtime::sleep(std::chrono::milliseconds(10));
  }
  co_await group.stop();
}

}  // namespace

runtime::Task<void> serve_until(int listener_fd, std::shared_ptr<const RouteSet> routes, ServeOptions options,
                                std::function<runtime::Task<void>()> stop) {
  co_await serve_then_drain(listener_fd, std::move(routes), std::move(options), std::move(stop), false, std::nullopt);
}

runtime::Task<void> serve_listener_until(int listener_fd, std::shared_ptr<const RouteSet> routes, ServeOptions options,
                                         std::function<runtime::Task<void>()> stop, runtime::Duration drain_limit) {
  co_await serve_then_drain(listener_fd, std::move(routes), std::move(options), std::move(stop), true, drain_limit);
}

}  // namespace velta::http
