#include "startup/http_swap.hpp"

#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "runtime/broadcast.hpp"
#include "runtime/runtime.hpp"
#include "runtime/thread.hpp"
#include "runtime/timer.hpp"
#include "runtime/watch.hpp"
#include "util/env.hpp"
#include "util/log.hpp"
#include "vornic/engine/vote_path_guards.hpp"

namespace velta::startup {
namespace {

constexpr std::string_view kSwapTarget = "velta_blockchain";
constexpr std::size_t kEarlyStopCapacity = 4;

std::string swap_exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown panic";
  }
}

// The bind address with VELTA_NET_BIND_IP applied (an unparsable value changes nothing).
network::BindAddress swap_bind_address(const network::BindAddress& requested) {
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(requested.ip, ec);
  if (ec) return requested;
  auto bound = vornic::apply_net_bind_ip(boost::asio::ip::tcp::endpoint(ip, requested.port));
  return network::BindAddress{bound.address().to_string(), bound.port()};
}

}  // namespace

struct StoppableTask::State {
  explicit State(boost::asio::any_io_executor executor)
      : strand(boost::asio::make_strand(executor)), stop(kEarlyStopCapacity) {}
  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::cancellation_signal signal;
  runtime::BroadcastSender<network::EarlyStop> stop;
  std::pair<runtime::WatchSender<std::optional<TaskEnd>>, runtime::WatchReceiver<std::optional<TaskEnd>>> ended =
      runtime::watch<std::optional<TaskEnd>>(std::nullopt);
  bool done = false;  // touched on the strand only
  Body body;          // kept for the task's life: a coroutine lambda's captures live in it
};

std::shared_ptr<StoppableTask> StoppableTask::spawn(boost::asio::any_io_executor executor, Body body) {
  auto state = std::make_shared<State>(executor);
  state->body = std::move(body);
  auto receiver = state->stop.subscribe();
  auto task = state->body(std::move(receiver));
  boost::asio::co_spawn(state->strand, std::move(task),
                        boost::asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e) {
                          state->done = true;
                          TaskEnd end;
                          if (!e) {
                            end.kind = TaskEnd::Kind::finished;
                          } else if (runtime::is_cancellation(e)) {
                            end.kind = TaskEnd::Kind::cancelled;
                            end.error = "task was cancelled";
                          } else {
                            end.kind = TaskEnd::Kind::failed;
                            end.error = swap_exception_text(e);
                          }
                          state->ended.first.send(std::move(end));
                        }));
  return std::make_shared<StoppableTask>(std::move(state));
}

std::shared_ptr<StoppableTask> StoppableTask::spawn_early_http_server(boost::asio::any_io_executor executor,
                                                                      network::BindAddress address,
                                                                      std::shared_ptr<const http::RouteSet> routes) {
  Body body = [address = std::move(address), routes = std::move(routes)](network::EarlyStopReceiver stop) {
    return network::early_http_server_task(address, routes, std::move(stop));
  };
  return spawn(std::move(executor), std::move(body));
}

Status StoppableTask::send_stop() {
  if (state_->stop.send(network::EarlyStop{}) == 0) return Err(std::string("channel closed"));
  return {};
}

runtime::Task<TaskEnd> StoppableTask::wait_for(runtime::Duration timeout) {
  auto receiver = state_->ended.first.subscribe();
  if (auto end = receiver.borrow()) co_return *end;
  auto waiting = [](runtime::WatchReceiver<std::optional<TaskEnd>> rx) -> runtime::Task<TaskEnd> {
    for (;;) {
      const bool open = co_await rx.changed();
      auto end = rx.borrow();
      if (end) co_return *end;
      if (!open) co_return TaskEnd{TaskEnd::Kind::failed, "task handle closed"};
    }
  };
  auto wait_task = waiting(std::move(receiver));
  auto outcome = co_await runtime::with_timeout(std::move(wait_task), timeout);
  if (!outcome) co_return TaskEnd{};
  co_return std::move(*outcome);
}

void StoppableTask::abort() {
  boost::asio::post(state_->strand, [state = state_] {
    if (!state->done) state->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

std::optional<std::uint16_t> consensus_port_for(std::uint16_t http_port) {
  if (http_port == 65535) return std::nullopt;
  return static_cast<std::uint16_t>(http_port + 1);
}

FullHttpSettings FullHttpSettings::from_env() {
  const network::HttpBindRetries retries = network::full_http_bind_retries_from_env();
  return FullHttpSettings{retries.attempts, retries.pause_ms, util::flag_not_one("VELTA_CONSENSUS_PORT_DISABLE")};
}

void FullHttpServer::keep(std::unique_ptr<network::HttpServerThread> server) {
  {
    std::lock_guard lock(mutex_);
    if (!stopped_) {
      server_ = std::move(server);
      return;
    }
  }
  server->stop();
}

void FullHttpServer::stop() {
  std::unique_ptr<network::HttpServerThread> server;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    server = std::move(server_);
  }
  if (server) server->stop();
}

FullHttpBind full_http_bind(network::RouteTreeFactory routes, std::shared_ptr<FullHttpServer> keep) {
  return [routes = std::move(routes), keep = std::move(keep)](network::BindAddress requested) -> runtime::Task<Status> {
    VLOG_INFO(kSwapTarget, "🔒 Running in PRODUCTION mode - all dev features disabled");
    network::BindAddress bind = swap_bind_address(requested);
    const std::string bound_text = bind.to_string();
    auto started = co_await network::start_http_listener(std::move(bind), routes);
    if (!started) {
      // Errors name the requested address, whatever address the bind used.
      std::string error = std::move(started).error();
      const std::string requested_text = requested.to_string();
      if (bound_text != requested_text) {
        for (auto at = error.find(bound_text); at != std::string::npos; at = error.find(bound_text, at)) {
          error.replace(at, bound_text.size(), requested_text);
          at += requested_text.size();
        }
      }
      co_return Err(std::move(error));
    }
    if (keep) {
      keep->keep(std::move(*started));
    } else {
      (*started)->detach();
    }
    co_return Status{};
  };
}

runtime::Task<void> start_full_http_server(network::BindAddress requested, FullHttpBind bind, std::uint64_t pause_ms,
                                           std::uint32_t attempts) {
  attempts = std::max<std::uint32_t>(attempts, 1);
  const std::string where = requested.to_string();
  for (std::uint32_t attempt = 1; attempt <= attempts; ++attempt) {
    auto bound = co_await bind(requested);
    if (bound) {
      VLOG_INFO(kSwapTarget, "Full HTTP server started successfully on {} (attempt {}/{})", where, attempt, attempts);
      co_return;
    }
    if (attempt == attempts) {
      VLOG_ERROR(kSwapTarget, "Full HTTP server failed to start on {} after {} attempts: {}", where, attempts,
                 bound.error());
      co_return;
    }
    VLOG_WARN(kSwapTarget, "Full HTTP server start attempt {}/{} failed on {}: {} (retrying in {} ms)", attempt,
              attempts, where, bound.error(), pause_ms);
    co_await runtime::sleep(std::chrono::milliseconds(pause_ms));
  }
}

void consensus_http_thread_main(network::BindAddress address, const ConsensusPortServe& serve) {
  runtime::RuntimeOptions options;
  options.thread_name = "consensus-http-worker";
  options.worker_threads = 2;
  auto rt = runtime::Runtime::create(std::move(options));
  if (!rt) {
    VLOG_ERROR(kSwapTarget, "🗳️ [CONSENSUS-PORT] failed to build dedicated runtime: {}", rt.error());
    return;
  }
  (*rt)->block_on(serve(std::move(address)));
}

void start_consensus_http_thread(network::BindAddress address, ConsensusPortServe serve) {
  auto body = [address = std::move(address), serve = std::move(serve)] { consensus_http_thread_main(address, serve); };
  if (auto thread = runtime::spawn_thread(runtime::ThreadOptions{"consensus-http", 0}, std::move(body))) {
    thread->detach();
  }
}

runtime::Task<void> swap_to_full_http_server(HttpSwap swap) {
  VLOG_INFO(kSwapTarget, "Stopping early HTTP server and starting full HTTP server with complete API");
  if (swap.early) {
    if (auto sent = swap.early->send_stop(); !sent) {
      VLOG_WARN(kSwapTarget, "Failed to send shutdown signal to early server (already stopped?): {}", sent.error());
    }
    const TaskEnd first = co_await swap.early->wait_for(kEarlyStopWait);
    if (first.kind == TaskEnd::Kind::finished) {
      VLOG_INFO(kSwapTarget, "Early HTTP server shut down cleanly; ports are free for the full server");
    } else if (first.kind != TaskEnd::Kind::running) {
      VLOG_WARN(kSwapTarget, "Early HTTP server task ended with error: {}", first.error);
    } else {
      VLOG_WARN(kSwapTarget, "Timed out waiting for early HTTP server to stop; aborting it before full server startup");
      swap.early->abort();
      const TaskEnd second = co_await swap.early->wait_for(kEarlyAbortWait);
      switch (second.kind) {
        case TaskEnd::Kind::finished:
          VLOG_INFO(kSwapTarget, "Early HTTP server shut down after abort request");
          break;
        case TaskEnd::Kind::cancelled:
          VLOG_INFO(kSwapTarget, "Early HTTP server task aborted; ports are free for the full server");
          break;
        case TaskEnd::Kind::failed:
          VLOG_WARN(kSwapTarget, "Early HTTP server task ended with error after abort: {}", second.error);
          break;
        case TaskEnd::Kind::running:
          VLOG_WARN(kSwapTarget, "Early HTTP server did not acknowledge abort within 2s; full server bind may retry");
          break;
      }
    }
  }
  co_await runtime::sleep(kSwapPause);

  const FullHttpSettings settings = FullHttpSettings::from_env();
  if (settings.consensus_port) {
    // Port 65535 has no next port: port 0 would bind an ephemeral port no peer knows.
    if (auto port = consensus_port_for(swap.http_port)) {
      if (swap.start_consensus_port) swap.start_consensus_port(network::BindAddress{"0.0.0.0", *port});
    } else {
      VLOG_WARN(kSwapTarget, "Consensus HTTP port not started: HTTP port {} has no next port", swap.http_port);
    }
  }
  auto full = start_full_http_server(network::BindAddress{"0.0.0.0", swap.http_port}, std::move(swap.bind),
                                     settings.pause_ms, settings.attempts);
  swap.spawn(std::move(full));
  co_await runtime::sleep(kSwapStartedPause);
  VLOG_INFO(kSwapTarget, "Full HTTP server startup initiated - /status endpoint now available");
}

}  // namespace velta::startup
