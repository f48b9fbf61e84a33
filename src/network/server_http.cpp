#include "network/server_http.hpp"

#include <fcntl.h>

#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>

#include "network/socket_bind.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"
#include "runtime/timer.hpp"
#include "util/env.hpp"
#include "util/fatal.hpp"
#include "util/log.hpp"

namespace velta::network {
namespace {

constexpr const char* kServerHttp = kServerHttpLogTarget;
constexpr std::size_t kHttpWorkers = 4;
constexpr std::size_t kBackgroundTasks = 16;

runtime::Task<void> serve_node_routes(int listener_fd, BindAddress address, RouteTreeFactory factory,
                                      http::ServeOptions options, std::stop_token stop) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto [stop_sender, stop_receiver] = runtime::oneshot<bool>();
  std::stop_callback on_stop(stop, [&sender = stop_sender] { sender.send(true); });
  auto stopped = [receiver = std::make_shared<runtime::OneShotReceiver<bool>>(std::move(stop_receiver))]()
      -> runtime::Task<void> { (void)co_await receiver->recv(); };
  runtime::TaskGroup background(executor, kBackgroundTasks);
  auto routes = std::make_shared<const http::RouteSet>(co_await factory(background));
  VLOG_INFO(kServerHttp, "🚀 HTTP server running on dedicated runtime at {}", address.to_string());
  try {
    co_await http::serve_listener_until(listener_fd, std::move(routes), std::move(options), std::move(stopped),
                                        kHttpDrainLimit);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    VLOG_ERROR(kServerHttp, "❌ HTTP listener from_std failed on {}: {}", address.to_string(), e.what());
  }
  co_await background.stop();
}

}  // namespace

HttpServerThread::~HttpServerThread() { stop(); }

void HttpServerThread::stop() {
  if (!thread_.joinable()) return;
  stop_.request_stop();
  thread_.join();
}

void HttpServerThread::detach() {
  if (thread_.joinable()) thread_.detach();
}

void start_http_runtime(int listener_fd, BindAddress address, RouteTreeFactory routes, http::ServeOptions options,
                        std::stop_token stop) {
  SocketFd owned(listener_fd);
  runtime::RuntimeOptions rt_options;
  rt_options.thread_name = fmt::format("http-wrk-{}", address.port);
  rt_options.worker_threads = kHttpWorkers;
  auto rt = runtime::Runtime::create(std::move(rt_options));
  if (!rt) {
    VLOG_ERROR(kServerHttp, "❌ Failed to build HTTP runtime: {}", rt.error());
    throw std::runtime_error(fmt::format("Cannot start HTTP server — runtime build failed: {}", rt.error()));
  }
  (*rt)->block_on(
      serve_node_routes(owned.release(), std::move(address), std::move(routes), std::move(options), std::move(stop)));
}

runtime::Task<Result<std::unique_ptr<HttpServerThread>>> start_http_listener(BindAddress address,
                                                                             RouteTreeFactory routes,
                                                                             http::ServeOptions options) {
  const std::string where = address.to_string();
  auto listener = bind_host_port(address.ip, address.port, SocketKind::tcp_listener, 128);
  if (!listener) co_return Err(fmt::format("failed to bind HTTP socket at {}: {}", where, listener.error().text));
  const int flags = ::fcntl(listener->get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener->get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    co_return Err(fmt::format("failed to set non-blocking on HTTP socket at {}: {}", where, os_error_display(errno)));
  }
  VLOG_INFO(kServerHttp, "🔐 HTTP API initialized on {} (anti-starvation mode)", where);
  std::stop_source stop;
  auto body = [fd = listener->release(), address, routes = std::move(routes), options = std::move(options),
               token = stop.get_token()]() mutable {
    start_http_runtime(fd, std::move(address), std::move(routes), std::move(options), token);
  };
  auto thread = runtime::spawn_thread(runtime::ThreadOptions{fmt::format("http-srv-{}", address.port), 0},
                                      std::move(body));
  if (!thread) util::fatal_error("HTTP Server", fmt::format("Failed to spawn thread: {}", thread.error()), 1);
  auto server = std::make_unique<HttpServerThread>(std::move(stop), std::move(*thread));
  co_await runtime::sleep(std::chrono::milliseconds(100));
  co_return std::move(server);
}

HttpBindRetries full_http_bind_retries_from_env() {
  HttpBindRetries r;
  r.attempts = std::max<std::uint32_t>(1, util::env_unsigned<std::uint32_t>("FULL_HTTP_BIND_RETRIES", 10));
  r.pause_ms = util::env_unsigned<std::uint64_t>("FULL_HTTP_BIND_RETRY_MS", 750);
  return r;
}

}  // namespace velta::network
