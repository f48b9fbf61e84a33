#pragma once
// Fake sync peers on 127.0.0.1 and ephemeral ports, served on the io_context the test drives (so
// their delays run on that context's clock). FakeSyncPeer answers every GET from a table by path
// (the query ignored unless the table holds the whole target), 404 "{}" for anything else, and
// records its target.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "blockchain/block.hpp"
#include "blockchain/block_json.hpp"
#include "http/server.hpp"
#include "network/socket_bind.hpp"
#include "runtime/test_clock.hpp"
#include "runtime/testing.hpp"
#include "runtime/timer.hpp"
#include "runtime/test_support.hpp"

namespace velta::sync::sync_test {

// A raw fake peer for the vote-path tests: answers GET /api/block_by_hash and /api/blocks_by_slot
// from its tables (404 for anything it does not hold), closing each connection after the reply.
struct FakeBlockPeer {
  boost::asio::ip::tcp::acceptor acceptor;
  std::map<std::string, std::vector<blockchain::Block>> by_hash;
  std::map<std::uint64_t, std::vector<blockchain::Block>> by_slot;  // keyed by `from`
  std::vector<std::string> targets;

  explicit FakeBlockPeer(boost::asio::io_context& ctx)
      : acceptor(ctx, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    runtime::test::spawn(ctx, [this]() -> runtime::Task<void> { co_await serve(); });
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }
  // Holds `blocks` as the chain a by-hash request walks.
  void hold(const std::vector<blockchain::Block>& blocks) {
    for (const auto& b : blocks) by_hash[b.hash] = {b};
  }
  std::size_t count(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& t : targets) n += t.starts_with(prefix) ? 1 : 0;
    return n;
  }

  runtime::Task<void> serve() {
    for (;;) {
      auto socket = co_await acceptor.async_accept(boost::asio::use_awaitable);
      boost::asio::streambuf request;
      co_await boost::asio::async_read_until(socket, request, "\r\n\r\n", boost::asio::use_awaitable);
      std::string line(boost::asio::buffers_begin(request.data()), boost::asio::buffers_end(request.data()));
      line = line.substr(0, line.find("\r\n"));
      const std::string target = line.substr(4, line.rfind(' ') - 4);  // "GET {target} HTTP/1.1"
      targets.push_back(target);
      const std::vector<blockchain::Block>* found = nullptr;
      if (target.starts_with("/api/block_by_hash?hash=")) {
        auto it = by_hash.find(target.substr(24));
        if (it != by_hash.end()) found = &it->second;
      } else if (target.starts_with("/api/blocks_by_slot?from=")) {
        auto it = by_slot.find(std::stoull(target.substr(25)));
        if (it != by_slot.end()) found = &it->second;
      }
      std::string body = "[";
      if (found) {
        for (std::size_t i = 0; i < found->size(); ++i) body += (i ? "," : "") + blockchain::serialize_block_json((*found)[i]);
      }
      body += "]";
      const std::string reply = std::string(found ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body;
      co_await boost::asio::async_write(socket, boost::asio::buffer(reply), boost::asio::use_awaitable);
    }
  }
};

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
