#pragma once
// A fake sync peer on 127.0.0.1 and an ephemeral port, served on the io_context the test drives
// (so its delays run on that context's clock): every GET is answered from a table by path (the
// query ignored unless the table holds the whole target), 404 "{}" for anything else, and its
// target is recorded.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "blockchain/block.hpp"
#include "blockchain/block_json.hpp"
#include "http/server.hpp"
#include "network/socket_bind.hpp"
#include "runtime/test_clock.hpp"
#include "runtime/testing.hpp"
#include "runtime/timer.hpp"
#include "runtime/test_support.hpp"

namespace velta::sync::sync_test {

struct FakeAnswer {
  std::uint16_t status = 200;
  std::string body;
  runtime::Duration delay{};
};

inline std::string blocks_body(const std::vector<blockchain::Block>& blocks) {
  std::string body = "[";
  for (std::size_t i = 0; i < blocks.size(); ++i) body += (i ? "," : "") + blockchain::serialize_block_json(blocks[i]);
  return body + "]";
}

inline blockchain::Block test_block(std::uint64_t slot, const std::string& hash, const std::string& previous = "") {
  blockchain::Block b;
  b.slot = slot;
  b.index = slot;
  b.hash = hash;
  b.previous_hash = previous;
  b.signature = "sig";
  return b;
}

class FakeSyncPeer {
 public:
  explicit FakeSyncPeer(boost::asio::io_context& ctx) {
    auto set = std::make_shared<http::RouteSet>();
    http::Route all = http::route({"GET"}, "/", [this](const http::Request& req, const http::PathParams&) {
      return answer(req);
    });
    all.prefix = true;
    set->routes.push_back(std::move(all));
    auto listener = network::bind_host_port("127.0.0.1", 0, network::SocketKind::tcp_listener);
    port_ = *network::local_port(listener->get());
    http::ServeOptions options = http::full_server_options("fake-sync-peer");
    options.limiter = std::make_shared<http::ConnectionLimiter>(http::ConnectionCaps{256, 256});
    runtime::test::spawn(ctx, [fd = listener->release(), set, options]() -> runtime::Task<void> {
      co_await http::serve_listener(fd, set, options);
    });
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }

  void on(const std::string& path, FakeAnswer answer) { table_[path] = std::move(answer); }
  void on_json(const std::string& path, std::string body, std::uint16_t status = 200) {
    table_[path] = FakeAnswer{status, std::move(body), {}};
  }
  std::size_t count(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& t : targets) n += t.starts_with(prefix) ? 1 : 0;
    return n;
  }

  std::vector<std::string> targets;

 private:
  runtime::Task<http::Response> answer(http::Request req) {
    targets.push_back(req.target);
    auto it = table_.find(req.target);
    if (it == table_.end()) it = table_.find(req.path);
    if (it == table_.end()) co_return http::Response::json("{}", 404);
    const FakeAnswer found = it->second;
    if (found.delay > runtime::Duration::zero()) co_await runtime::sleep(found.delay);
    co_return http::Response::json(found.body, found.status);
  }

  std::uint16_t port_ = 0;
  std::map<std::string, FakeAnswer> table_;
};

// Runs `ctx` until `done` holds, a slice at a time, at most `slices` slices.
template <class F>
bool drive_until(boost::asio::io_context& ctx, F done, int slices = 2000) {
  for (int i = 0; i < slices && !done(); ++i) {
    ctx.restart();
    ctx.run_for(std::chrono::milliseconds(5));
  }
  return done();
}

// Runs `task` on `ctx` (driving it as drive_until does) and returns its value.
template <class T>
T run_on(boost::asio::io_context& ctx, runtime::Task<T> task) {
  std::optional<T> out;
  runtime::test::spawn(ctx, [&out, t = std::move(task)]() mutable -> runtime::Task<void> { out = co_await std::move(t); });
  drive_until(ctx, [&] { return out.has_value(); });
  if (!out) throw std::runtime_error("task did not finish");
  return std::move(*out);
}

}  // namespace velta::sync::sync_test
