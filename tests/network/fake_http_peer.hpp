#pragma once
// Test helper: an HTTP peer on 127.0.0.1 and an ephemeral port that records every POST it gets
// and answers each path from a script of statuses (then `fallback`).

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/server.hpp"
#include "network/socket_bind.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"

namespace velta::network::testing {

class FakeHttpPeer {
 public:
  struct Received {
    std::string path;
    std::string content_type;
    std::string body;
  };

  explicit FakeHttpPeer(std::vector<std::string> paths) {
    runtime::RuntimeOptions o;
    o.thread_name = "fake-peer";
    o.worker_threads = 1;
    rt_ = std::move(*runtime::Runtime::create(o));
    tasks_ = std::make_unique<runtime::TaskGroup>(rt_->executor(), 64);
    auto set = std::make_shared<http::RouteSet>();
    for (const auto& path : paths) {
      http::Route r = http::route({"POST"}, path, [this, path](const http::Request& req, const http::PathParams&)
                                                      -> runtime::Task<http::Response> {
        co_return answer(path, req);
      });
      r.body = http::BodyKind::bytes;
      r.body_limit = 16 * 1024 * 1024;
      set->routes.push_back(std::move(r));
    }
    auto listener = bind_host_port("127.0.0.1", 0, SocketKind::tcp_listener);
    port_ = *local_port(listener->get());
    tasks_->try_spawn(http::serve_listener(listener->release(), set, http::full_server_options("fake-peer")));
  }
  ~FakeHttpPeer() {
    tasks_.reset();
    rt_->shutdown();
  }

  // Answers the next requests to `path` with these statuses, in order.
  void script(const std::string& path, std::deque<int> statuses) {
    std::lock_guard lock(mutex_);
    script_[path] = std::move(statuses);
  }
  void set_fallback(int status) { fallback_ = status; }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::uint16_t port() const { return port_; }

  std::vector<Received> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  http::Response answer(const std::string& path, const http::Request& req) {
    std::lock_guard lock(mutex_);
    received_.push_back({path, std::string(req.header("content-type").value_or("")), req.body});
    int status = fallback_;
    auto& queue = script_[path];
    if (!queue.empty()) {
      status = queue.front();
      queue.pop_front();
    }
    return http::Response::json(status == 204 ? "" : "{}", static_cast<std::uint16_t>(status));
  }

  std::unique_ptr<runtime::Runtime> rt_;
  std::unique_ptr<runtime::TaskGroup> tasks_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<int>> script_;
  std::vector<Received> received_;
  int fallback_ = 200;
};

}  // namespace velta::network::testing
