#pragma once
// Small helpers for tests that drive coroutines on a private io_context.

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/task.hpp"

namespace velta::runtime::test {

// Starts the coroutine made by `make` on `ctx`; an exception that ends it is rethrown from the
// call that runs ctx, so it fails the test.
template <class F>
void spawn(boost::asio::io_context& ctx, F&& make) {
  boost::asio::co_spawn(ctx, std::forward<F>(make), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

// Lets every other ready handler of the executor run once.
inline Task<void> yield_now() {
  auto ex = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(ex, boost::asio::use_awaitable);
}

// Sets a flag when destroyed: shows that a cancelled coroutine's frame was dropped.
struct DropFlag {
  bool* dropped;
  explicit DropFlag(bool* flag) : dropped(flag) {}
  DropFlag(const DropFlag&) = delete;
  DropFlag& operator=(const DropFlag&) = delete;
  ~DropFlag() { *dropped = true; }
};

}  // namespace velta::runtime::test
