#pragma once
// The swap at the end of start-up from the early HTTP server (health and metrics) to the full
// HTTP server on the same port, with its bind retries, and the consensus port beside it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "network/high_performance_http.hpp"
#include "network/server_http.hpp"
#include "runtime/task.hpp"
#include "util/result.hpp"

namespace velta::startup {

inline constexpr auto kEarlyStopWait = std::chrono::seconds(5);
inline constexpr auto kEarlyAbortWait = std::chrono::seconds(2);
inline constexpr auto kSwapPause = std::chrono::milliseconds(250);
inline constexpr auto kSwapStartedPause = std::chrono::milliseconds(100);

// How a wait for a task ended.
struct TaskEnd {
  enum class Kind { running, finished, cancelled, failed };
  Kind kind = Kind::running;  // running: the wait timed out
  std::string error;          // failed: the exception's text
};

// A task that can be told to stop (the early server's stop message), awaited with a time-out
// and aborted (cancelled at its suspension point).
class StoppableTask {
 public:
  using Body = std::function<runtime::Task<void>(network::EarlyStopReceiver stop)>;
  static std::shared_ptr<StoppableTask> spawn(boost::asio::any_io_executor executor, Body body);
  // The early HTTP server (network::early_http_server_task) as such a task.
  static std::shared_ptr<StoppableTask> spawn_early_http_server(boost::asio::any_io_executor executor,
                                                                network::BindAddress address,
                                                                std::shared_ptr<const http::RouteSet> routes);

  // Sends the stop message; "channel closed" when the task no longer listens.
  Status send_stop();
  runtime::Task<TaskEnd> wait_for(runtime::Duration timeout);
  void abort();

  struct State;
  explicit StoppableTask(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// The consensus port: the HTTP port plus one, or nothing when that does not fit 16 bits.
std::optional<std::uint16_t> consensus_port_for(std::uint16_t http_port);

struct FullHttpSettings {
  std::uint32_t attempts = 10;  // FULL_HTTP_BIND_RETRIES: unsigned decimal, 0 counts as 1
  std::uint64_t pause_ms = 750; // FULL_HTTP_BIND_RETRY_MS
  bool consensus_port = true;   // VELTA_CONSENSUS_PORT_DISABLE anything but exactly "1"
  static FullHttpSettings from_env();
};

// The full server once bound, kept so that shutdown can stop it.
class FullHttpServer {
 public:
  // Keeps `server`; one bound after stop() is stopped at once.
  void keep(std::unique_ptr<network::HttpServerThread> server);
  // Stops the kept server (network::HttpServerThread::stop) and joins its thread.
  void stop();

 private:
  std::mutex mutex_;
  std::unique_ptr<network::HttpServerThread> server_;
  bool stopped_ = false;
};

// One bind attempt of the full server: VELTA_NET_BIND_IP applied to the bind (messages keep
// the requested address), then network::start_http_listener; the server thread is kept in
// `keep`, or detached without one.
using FullHttpBind = std::function<runtime::Task<Status>(network::BindAddress requested)>;
FullHttpBind full_http_bind(network::RouteTreeFactory routes, std::shared_ptr<FullHttpServer> keep = nullptr);

// Up to `attempts` binds `pause_ms` apart; success or the last failure is logged, never fatal.
runtime::Task<void> start_full_http_server(network::BindAddress requested, FullHttpBind bind, std::uint64_t pause_ms,
                                           std::uint32_t attempts);

// The consensus port's server loop on its address (it never returns on its own).
using ConsensusPortServe = std::function<runtime::Task<void>(network::BindAddress address)>;
// Body of the "consensus-http" thread: a runtime of 2 workers named "consensus-http-worker"
// running `serve`; a runtime that cannot be built is logged and ends only this thread.
void consensus_http_thread_main(network::BindAddress address, const ConsensusPortServe& serve);
// Starts that thread detached; a thread that cannot be created is dropped without a line.
void start_consensus_http_thread(network::BindAddress address, ConsensusPortServe serve);

struct HttpSwap {
  std::shared_ptr<StoppableTask> early;  // null: no early server was started
  std::uint16_t http_port = 0;
  FullHttpBind bind;
  // Starts the consensus port server (start_consensus_http_thread); empty: none yet.
  std::function<void(network::BindAddress)> start_consensus_port;
  // Starts a detached task on the main runtime.
  std::function<void(runtime::Task<void>)> spawn;
};

// The swap: stop the early server (5 s, then abort and 2 s more), pause 250 ms, the consensus
// port, the full server's bind task, and 100 ms later the start-up-initiated line.
runtime::Task<void> swap_to_full_http_server(HttpSwap swap);

}  // namespace velta::startup
