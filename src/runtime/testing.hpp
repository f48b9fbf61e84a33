#pragma once
// Test helper: runs a coroutine to completion on an io_context driven by the calling thread.

#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace velta::runtime {

// Runs `task` on `ctx` from the calling thread until it completes; returns its value or rethrows
// its exception. Other tasks on `ctx` run meanwhile; those still pending at the end stay queued.
template <class T>
T run_to_completion(boost::asio::io_context& ctx, Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    detail::drive_context(ctx, std::move(task), {});
  } else {
    std::optional<T> out;
    detail::drive_context(ctx, detail::store_result(std::move(task), out), {});
    return std::move(*out);
  }
}

// As above on a private io_context.
template <class T>
T run_to_completion(Task<T> task) {
  boost::asio::io_context ctx(1);
  return run_to_completion(ctx, std::move(task));
}

}  // namespace velta::runtime
