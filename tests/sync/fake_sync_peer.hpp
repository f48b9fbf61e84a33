#pragma once
// A fake sync peer on 127.0.0.1 for the block-fetch tests: answers GET /api/block_by_hash and
// /api/blocks_by_slot from its tables (404 for anything it does not hold) and records the
// request targets. It serves on the io_context the test drives.
#include <cstdint>
#include <map>
#include <memory>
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
#include "runtime/test_support.hpp"

namespace velta::sync::sync_test {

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

}  // namespace velta::sync::sync_test
