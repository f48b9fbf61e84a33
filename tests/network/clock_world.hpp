#pragma once
// A private io_context on a paused test clock, for tasks that mix real sockets and the blocking
// pool (run in real time, briefly) with timers (moved only by advance).
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include <boost/asio/io_context.hpp>

#include "runtime/test_clock.hpp"
#include "runtime/test_support.hpp"
#include "runtime/testing.hpp"

namespace velta::network::testing {

struct ClockWorld {
  boost::asio::io_context ctx{1};
  std::shared_ptr<runtime::TestClock> clock = std::make_shared<runtime::TestClock>();
  ClockWorld() { runtime::use_test_clock(ctx, clock); }

  // Runs ready handlers and real I/O for a few milliseconds.
  void settle() {
    ctx.restart();
    ctx.run_for(std::chrono::milliseconds(5));
  }
  void advance(runtime::Duration by) {
    ctx.restart();
    runtime::run_to_completion(ctx, clock->advance(by));
  }

  // Runs `task` to its end; whenever `time_due` says so, moves the clock by `step`.
  template <class T>
  T run(runtime::Task<T> task, const std::function<bool()>& time_due = {}, runtime::Duration step = {}) {
    std::optional<T> out;
    auto shared = std::make_shared<runtime::Task<T>>(std::move(task));
    runtime::test::spawn(ctx, [&out, shared]() -> runtime::Task<void> { out.emplace(co_await std::move(*shared)); });
    for (int i = 0; i < 20'000 && !out; ++i) {
      settle();
      if (!out && time_due && time_due()) advance(step);
    }
    if (!out) throw std::runtime_error("task did not finish");
    return std::move(*out);
  }
};

}  // namespace velta::network::testing
