#pragma once
// Runs tasks side by side on the caller's executor and waits for all of them.
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/task.hpp"

namespace velta::sync {

template <class T>
runtime::Task<void> join_all_store_one(runtime::Task<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}

// The results in task order; an exception of a task reaches the caller after all have ended.
template <class T>
runtime::Task<std::vector<T>> join_all(std::vector<runtime::Task<T>> tasks) {
  std::vector<std::optional<T>> outs(tasks.size());
  if (!tasks.empty()) {
    auto ex = co_await boost::asio::this_coro::executor;
    using SpawnOp = decltype(boost::asio::co_spawn(ex, std::declval<runtime::Task<void>>(), boost::asio::deferred));
    std::vector<SpawnOp> ops;
    ops.reserve(tasks.size());
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      ops.push_back(boost::asio::co_spawn(ex, join_all_store_one(std::move(tasks[i]), &outs[i]), boost::asio::deferred));
    }
    auto waiting = boost::asio::experimental::make_parallel_group(std::move(ops))
                       .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
    auto [order, errors] = co_await std::move(waiting);
    for (const auto& error : errors) {
      if (error) std::rethrow_exception(error);
    }
  }
  std::vector<T> results;
  results.reserve(outs.size());
  for (auto& out : outs) results.push_back(std::move(*out));
  co_return results;
}

}  // namespace velta::sync
